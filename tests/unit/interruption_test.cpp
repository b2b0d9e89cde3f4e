// An interruption (Ctrl-C, SIGTERM, SIGHUP) at each safe point of a run: the program stops
// there and nowhere else, says in one line what the module holds and how to finish, gives
// everything back in the usual order, and ends by the interruption; once the image is written
// the run ends as written.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader/loader.h"
#include "main/driver.h"
#include "test_names.h"
#include "transfer_positions.h"
#include "updater_fixture.h"

namespace {

using fake_usb::interrupted_call;
using kald12_model::fault_kind;
using testing_support::loader_module;
using testing_support::operative_module;
using testing_support::requests_sent;
using testing_support::stars;

using calls = std::vector<std::string>;

using testing_support::COMPLETE;
using testing_support::NOT_IN_LOADER;
using testing_support::READY;
// This line has no port, revision or command in it, unlike the two built below, because a module
// that was not reset needs nothing done to it.
constexpr const char* BEFORE_RESET =
    "Interrupted before the reset: the module runs its firmware as before.\n";

// Builds the line for a module already told to restart but not yet written to. The revision goes
// in as the plain decimal number that the hw word takes: 0x0101, shown on the console as hw:1.1,
// becomes "hw 257", and 0x0102 becomes "hw 258". The port is fixed at 1-1, where these cases plug
// their module.
std::string after_reset(int revision) {
    return "Interrupted after the reset: the module is restarting, nothing written yet. To "
           "finish, run: kald12-update --port 1-1 hw " +
           std::to_string(revision) + "\n";
}
// Builds the line for a module stopped in its loader. The count is of whole blocks, so a stop at
// exchange 30 of block 12 reads "12 of 40": blocks 0 to 11 are written and the begun one does not
// count.
std::string in_loader(int blocks, int revision) {
    return "Interrupted: the module is in its loader with " + std::to_string(blocks) +
           " of 40 blocks written. To finish, run: kald12-update --port 1-1 hw " +
           std::to_string(revision) + "\n";
}

// Runs that start in the loader: their transfers and requests are counted as in a loader pass.
using transfer_positions::write_request;
using transfer_positions::write_transfer;

// Works on its own copy and returns it, so that a row of the table below can build its device in
// one expression. A long restart keeps the module off the bus over several pauses of the search.
fake_usb::plugged_device with_restart(fake_usb::plugged_device device, int restart_ms) {
    device.restart_ms = restart_ms;
    return device;
}

// The 0 stands where a fault can give a request number, which counts from 1; here the fault is
// placed by block and chunk instead, and shows as a reply that times out.
fake_usb::plugged_device with_fault(fake_usb::plugged_device device, int block, int chunk) {
    device.module.faults = {{fault_kind::no_answer, 0, block, chunk}};
    return device;
}

// One moment of interruption with all that must hold afterwards: the end of the console, what the
// module received and took, and which releases follow.
struct interruption_case {
    const char* name;
    fake_usb::plugged_device device;
    std::vector<std::string> args;
    // The kind of call during which the interruption comes, and which call of that kind, counted
    // from 1. Transfers count a request and its reply separately, so write_transfer(0, 69) + 1 is
    // the reply to that exchange.
    fake_usb::interruption_arrival arrival;
    // It must end with the interruption line, since the test cuts that line out from the last
    // "Interrupted" to the end. Text before it pins what was printed just ahead of the stop.
    std::string console_end; // what the console ends with
    // Version readouts and resets count too: 1 at the first prompt, 2 once the reset is sent, 3
    // after the loader's readout.
    long requests;           // requests the module received
    int blocks_written;      // data writes the loader took
    // Picks the release order expected: five calls when there is a handle to close, three when the
    // module is away and just the old device's reference remains.
    bool connected;          // the interruption came while the module was open
    // The line kept for a second interruption when the first arrived, where it is not the line
    // said: a block is counted once its exchange is over.
    std::string kept;
};

// GoogleTest finds this by argument lookup and shows the name in its messages; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const interruption_case& c, std::ostream* out) {
    *out << c.name;
}

// The fixture base is already a test class, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second test base.
class interruption : public testing_support::updater_test,
                     public ::testing::WithParamInterface<interruption_case> {
  protected:
    // These checks stand here and not in the test body because TearDown still runs when an ASSERT
    // has ended the body early, so a failed look at the calls does not hide a leaked reference.
    void TearDown() override {
        EXPECT_EQ(fake_usb::references_held(), 0) << "every reference and list is given back";
        EXPECT_EQ(fake_usb::misuses(), 0);
        EXPECT_EQ(device_handle, nullptr);
    }
};

// Runs one script with a single interruption, then compares four views of the same stop: the
// console, the module's own counts, the line kept for a second interruption, and the order of the
// logged calls.
TEST_P(interruption, stops_at_the_safe_point_says_what_the_module_holds_and_gives_back) {
    const auto& c = GetParam();
    auto script = testing_support::bus_with({c.device});
    script.interruptions = {c.arrival};
    EXPECT_EQ(run_program(script, c.args), RUN_INTERRUPTED);
    EXPECT_TRUE(fake_usb::console().ends_with(c.console_end)) << fake_usb::console();
    EXPECT_EQ(fake_usb::module(0).requests, c.requests) << "nothing is sent after the stop";
    EXPECT_EQ(fake_usb::module(0).blocks_written, c.blocks_written);

    // A second interruption, the moment the first arrived, would have ended the run with the
    // same line; once the run has said it, a second one has nothing to add.
    const std::string said = c.console_end.substr(c.console_end.rfind("Interrupted"));
    // In most rows the kept line equals the line said. They differ when the interrupted exchange
    // completes a block: during the data write of block 0 the kept line still says 0 of 40, and
    // the line said afterwards, with the star printed, says 1 of 40.
    EXPECT_EQ(fake_usb::line_kept_at_interruption(), c.kept.empty() ? said : c.kept);
    EXPECT_EQ(fake_usb::kept_line(), "");

    // The line, then the usual releases, and nothing else.
    const auto& all = fake_usb::calls();
    // The text includes its line end, so the search succeeds only if the whole line was printed by
    // one call of its own.
    const std::string line = "print " + said;
    const auto at = std::find(all.begin(), all.end(), line);
    ASSERT_NE(at, all.end());
    const calls after(at + 1, all.end());
    // The device's name is read from the close call and not fixed, because the address changes
    // with the reset: a module opened at 1:5 comes back at a new one. The reference given up must
    // be to the very device that was closed, and the port's lock goes after both.
    if (c.connected) {
        ASSERT_EQ(after.size(), 5U) << ::testing::PrintToString(after);
        EXPECT_EQ(after[0], "release_interface 0");
        EXPECT_EQ(after[1].substr(0, 6), "close ");
        EXPECT_EQ(after[2], "unref " + after[1].substr(6));
        EXPECT_EQ(after[3], "unlock 1-1");
        EXPECT_EQ(after[4], "exit");
    } else {
        // While the module is being looked for there is no interface claimed and no handle open.
        // The reference to the device that left, 1:5, is still held and must be given back before
        // the lock.
        EXPECT_EQ(after, (calls{"unref 1:5", "unlock 1-1", "exit"}));
    }
}

// Each block takes 70 exchanges (2,800 over 40 blocks), numbered from 0, with 69 the data write.
// In the data send row the interruption comes at exchange 30 of block 12, and the request count
// equals that exchange's own number: it completes, and no request follows it. The row with a fault
// shows that the failure's lines are still printed but the run ends as interrupted. The last row
// has revision 0x0103, for which no image exists, so its line offers no command to finish with.
INSTANTIATE_TEST_SUITE_P(
    safe_points, interruption,
    ::testing::Values(interruption_case{"at_the_first_prompt",
                                        operative_module(),
                                        {},
                                        {interrupted_call::wait, 1},
                                        std::string(NOT_IN_LOADER) + BEFORE_RESET,
                                        1,
                                        0,
                                        true,
                                        {}},
                      interruption_case{"in_the_pause_after_the_reset",
                                        operative_module(),
                                        {},
                                        {interrupted_call::pause, 1},
                                        NOT_IN_LOADER + after_reset(257),
                                        2,
                                        0,
                                        true,
                                        {}},
                      interruption_case{"while_looking_for_the_module_after_its_reset",
                                        with_restart(operative_module(0x0102), 8000),
                                        {},
                                        {interrupted_call::pause, 4},
                                        NOT_IN_LOADER + after_reset(258),
                                        2,
                                        0,
                                        false,
                                        {}},
                      interruption_case{"at_the_second_prompt",
                                        operative_module(0x0102),
                                        {},
                                        {interrupted_call::wait, 2},
                                        READY + in_loader(0, 258),
                                        3,
                                        0,
                                        true,
                                        {}},
                      interruption_case{"at_the_prompt_of_a_module_found_in_its_loader",
                                        loader_module(),
                                        {"hw", "258"},
                                        {interrupted_call::wait, 1},
                                        READY + in_loader(0, 258),
                                        1,
                                        0,
                                        true,
                                        {}},
                      interruption_case{"during_a_data_send",
                                        loader_module(),
                                        {"hw", "257"},
                                        {interrupted_call::transfer, write_transfer(12, 30)},
                                        stars(12) + in_loader(12, 257),
                                        write_request(12, 30),
                                        12,
                                        true,
                                        {}},
                      interruption_case{"during_the_data_write_of_block_0",
                                        loader_module(),
                                        {"hw", "257"},
                                        {interrupted_call::transfer, write_transfer(0, 69) + 1},
                                        READY + stars(1) + in_loader(1, 257),
                                        write_request(0, 69),
                                        1,
                                        true,
                                        in_loader(0, 257)},
                      interruption_case{"during_an_exchange_that_then_fails",
                                        with_fault(loader_module(), 3, 10),
                                        {"hw", "257"},
                                        {interrupted_call::transfer, write_transfer(3, 10)},
                                        stars(3) + "read error -7\nError in data send command\n" +
                                            in_loader(3, 257),
                                        write_request(3, 10),
                                        3,
                                        true,
                                        {}},
                      interruption_case{
                          "with_no_image_for_the_revision",
                          operative_module(0x0103),
                          {},
                          {interrupted_call::pause, 1},
                          std::string(NOT_IN_LOADER) +
                              "Interrupted: the module is in its loader with 0 of 40 blocks "
                              "written, and no image here fits its hardware revision.\n",
                          2,
                          0,
                          true,
                          {}}),
    testing_support::case_name{});

// After "Write complete. Reboot." nothing is left to protect.
struct written_case {
    const char* name;
    fake_usb::interruption_arrival arrival;
    std::string kept; // the line a second interruption would have said then
};

void PrintTo(const written_case& c, std::ostream* out) {
    *out << c.name;
}

class interruption_once_written : public testing_support::updater_test,
                                  public ::testing::WithParamInterface<written_case> {};

// The interruption comes too late to change the outcome: the status is that of a full write, and
// the console ends with the usual lines and has no interruption line after them.
TEST_P(interruption_once_written, ends_the_run_as_written) {
    auto script = testing_support::bus_with({loader_module()});
    script.interruptions = {GetParam().arrival};
    EXPECT_EQ(run_program(script, {"hw", "257"}), EXIT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().ends_with(stars(40) + COMPLETE)) << fake_usb::console();
    // The marks show just what the program believes; comparing the model's flash with the image
    // shows that the bytes arrived.
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    EXPECT_EQ(requests_sent().back(), testing_support::bytes({0x02, 0x00}))
        << "the final reset still goes out";
    EXPECT_EQ(fake_usb::references_held(), 0);
    EXPECT_EQ(fake_usb::line_kept_at_interruption(), GetParam().kept);
}

// In a run that starts in the loader the first wait is the prompt, so the second is the one after
// the write. An interruption in the very last exchange keeps a line with 39 blocks, as block 39 is
// not yet counted, though the run then completes it.
INSTANTIATE_TEST_SUITE_P(
    moments, interruption_once_written,
    ::testing::Values(written_case{"at_the_last_wait",
                                   {interrupted_call::wait, 2},
                                   "Interrupted: the image is written; the reboot was not "
                                   "checked.\n"},
                      written_case{"during_the_last_data_write",
                                   {interrupted_call::transfer, write_transfer(39, 69)},
                                   in_loader(39, 257)}),
    testing_support::case_name{});

class uninterrupted : public testing_support::updater_test {};

// The counterpart of the cases above: with no interruption scripted, the full path through both
// passes must leave the flag unset and print no such line.
TEST_F(uninterrupted, a_run_is_not_taken_for_an_interrupted_one) {
    EXPECT_EQ(run_program(testing_support::bus_with({operative_module()})), EXIT_WRITTEN);
    EXPECT_FALSE(fake_usb::interrupted());
    EXPECT_EQ(fake_usb::console().find("Interrupted"), std::string::npos);
}

} // namespace
