// A run that ends without a complete write tells, last and on standard error, how to finish when
// it leaves the module in its loader or perhaps there: the blocks written and the command, with
// the module's port and the revision that the run learned. Every command that the program prints
// to finish names the module that way, so that run as printed it serves this module and no other.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "main/driver.h"
#include "test_names.h"
#include "transfer_positions.h"
#include "updater_fixture.h"

namespace {

using kald12_model::fault_kind;
using testing_support::bus_with;
using testing_support::loader_module;
using testing_support::operative_module;
using testing_support::stars;

class way_to_finish : public testing_support::whole_run_test {};

// These helpers take the device by value and return the changed copy, so they can be nested in the
// table of cases, as in a fault added to a module without a port.
fake_usb::plugged_device with_fault(fake_usb::plugged_device device, fault_kind kind, int block,
                                    int chunk) {
    // The fault is placed by block and chunk of the write, both counted from zero: a fault in
    // block 3 leaves blocks 0 to 2 written, so three stars.
    device.module.faults.push_back({kind, 0, block, chunk});
    return device;
}

fake_usb::plugged_device with_fault_at(fake_usb::plugged_device device, fault_kind kind,
                                       long request) {
    // Here the fault is placed by the number of the request instead, and -1 takes the place of
    // block and chunk. This reaches the version commands, which belong to no block.
    device.module.faults.push_back({kind, request, -1, -1});
    return device;
}

fake_usb::plugged_device never_back(fake_usb::plugged_device device) {
    // A negative time means that the module does not come back from its restart, and the run then
    // fails to connect.
    device.restart_ms = -1;
    return device;
}

fake_usb::plugged_device loader_io(fake_usb::plugged_device device, std::uint16_t io) {
    device.module.loader_io = io;
    return device;
}

fake_usb::plugged_device without_port(fake_usb::plugged_device device) {
    // With no port numbers the run cannot name the module's port, so its command to finish has no
    // --port.
    device.ports.clear();
    return device;
}

struct finish_case {
    const char* name;
    fake_usb::plugged_device device;
    // Empty for a plain run; otherwise what follows the program's name.
    std::vector<std::string> args;
    std::string console_end; // the run's last lines on standard output, as they always were
    std::string error;       // its line on standard error; empty: none
    int status;
};

// googletest finds this by the type of its argument and prints a failed case by its name instead
// of the bytes of the struct.
void PrintTo(const finish_case& c, std::ostream* out) {
    *out << c.name;
}

// The parameter is added to the whole-run fixture through WithParamInterface, as the fixture
// itself has none.
class finish_lines : public way_to_finish, public ::testing::WithParamInterface<finish_case> {};

// The cases add the count of blocks and the command. This beginning is for a module known to be in
// its loader, as the write had begun there.
constexpr const char* WAITS = "kald12-update: the module waits in its loader with ";
// For a module that was sent into its reset but has not answered from its loader since. It already
// ends in "hw ", so a case adds only the revision and the newline.
constexpr const char* MAY_WAIT = "kald12-update: the module may be waiting in its loader, nothing "
                                 "written yet. To finish, run: kald12-update --port 1-1 hw ";

TEST_P(finish_lines, come_last_on_standard_error_where_the_module_is_left_in_its_loader) {
    const auto& c = GetParam();
    auto script = bus_with({c.device});
    // No Enter can be given in these runs, so the program goes past its prompts by itself, or
    // stops where it would have to ask again.
    script.input_at_end = true;
    EXPECT_EQ(run_program(script, c.args), c.status);
    // Only the end is compared, as the lines before it are not what these cases are about; the
    // console is printed if they differ.
    EXPECT_TRUE(fake_usb::console().ends_with(c.console_end)) << fake_usb::console();
    // A build with the stand-in images warns first; what follows is the run's own.
    std::string errors = fake_usb::errors();
    if (errors.starts_with("kald12-update: this build carries stand-in images")) {
        // Removes just the first line. If it had no newline, npos + 1 would wrap to 0 and nothing
        // would be erased, so the comparison below would fail and show it.
        errors.erase(0, errors.find('\n') + 1);
    }
    // Standard error is compared whole, so an empty error in a case also proves that no line was
    // printed.
    EXPECT_EQ(errors, c.error);
    if (!c.error.empty()) {
        const auto& calls = fake_usb::calls();
        // Without four calls the index below would wrap around, so the test stops here first.
        ASSERT_GE(calls.size(), 4U);
        EXPECT_EQ(calls.back(), "exit");
        // Counted from the end: "exit" is the last call and the error line the fourth from last,
        // which leaves two calls between them. Printed any later, the line would stand nearer to
        // the end and fail this check.
        EXPECT_EQ(calls[calls.size() - 4].substr(0, 6), "error ")
            << "the line follows the failure, before the releases";
    }
}

// The revision in the command comes from the operative module's answer or, for a module found in
// its loader, from the "hw" argument. HW_REV_1_2 is printed in decimal as 258, that is 1 * 256 +
// 2. Request 1 fails before the reset and so gives no line, while request 3 is already the
// loader's version command and gives the "may be waiting" line.
INSTANTIATE_TEST_SUITE_P(
    runs, finish_lines,
    ::testing::Values(
        finish_case{"write_times_out",
                    with_fault(operative_module(), fault_kind::no_answer, 3, 20),
                    {},
                    stars(3) + "read error -7\nError in data send command\n",
                    std::string(WAITS) + "3 of 40 blocks written. To finish, run: kald12-update "
                                         "--port 1-1 hw 257\n",
                    EXIT_NOT_WRITTEN},
        finish_case{"write_stalls_in_a_loader_given_hw_258",
                    with_fault(loader_module(), fault_kind::stall, 0, 69),
                    {"hw", "258"},
                    "read error -9\nError in data write command\n",
                    std::string(WAITS) + "0 of 40 blocks written. To finish, run: kald12-update "
                                         "--port 1-1 hw 258\n",
                    EXIT_NOT_WRITTEN},
        finish_case{"wrong_reply_in_the_write",
                    with_fault(operative_module(HW_REV_1_2), fault_kind::wrong_code, 39, 69),
                    {},
                    stars(39) + "Error in data write check\n",
                    std::string(WAITS) + "39 of 40 blocks written. To finish, run: kald12-update "
                                         "--port 1-1 hw 258\n",
                    EXIT_NOT_WRITTEN},
        finish_case{"module_not_back_after_its_reset",
                    never_back(operative_module()),
                    {},
                    "Failed to connect. Error: -4\n",
                    std::string(MAY_WAIT) + "257\n",
                    EXIT_USB_FAILURE},
        finish_case{"loader_silent_after_the_reset",
                    with_fault_at(operative_module(), fault_kind::no_answer, 3),
                    {},
                    "read error -7\nError in version command\n",
                    std::string(MAY_WAIT) + "257\n",
                    EXIT_NOT_WRITTEN},
        finish_case{"port_unknown",
                    with_fault(without_port(operative_module()), fault_kind::no_answer, 1, 0),
                    {},
                    stars(1) + "read error -7\nError in data send command\n",
                    std::string(WAITS) + "1 of 40 blocks written. To finish, run: kald12-update "
                                         "hw 257\n",
                    EXIT_NOT_WRITTEN},
        // Nothing to finish with this program, or nothing left in a loader: no line.
        finish_case{"failure_before_the_reset",
                    with_fault_at(operative_module(), fault_kind::no_answer, 1),
                    {},
                    "read error -7\nError in version command\n",
                    "",
                    EXIT_NOT_WRITTEN},
        finish_case{"display_not_held",
                    [] {
                        // Built by a lambda called on the spot, since only this case needs a
                        // module whose display is not touched after the reset.
                        auto device = operative_module();
                        device.module.touch_from_reset = 0;
                        return device;
                    }(),
                    {},
                    "No input is left to ask again.\n",
                    "",
                    EXIT_NOT_WRITTEN},
        finish_case{"loader_of_another_kind",
                    loader_io(operative_module(), 0x0101),
                    {},
                    "Unsupported device version\n",
                    "",
                    EXIT_NOT_WRITTEN},
        finish_case{"revision_without_an_image",
                    operative_module(0x0103),
                    {},
                    "Unsupported hardware version.\n",
                    "",
                    EXIT_NOT_WRITTEN},
        finish_case{"loader_without_hw",
                    loader_module(),
                    {},
                    "Unable to obtain hardware revision. Please start the program, when the "
                    "module is operative.\n",
                    "",
                    EXIT_NOT_WRITTEN}),
    testing_support::case_name{});

// Two modules attached: the commands name the module this run served, not the first listed,
// which a command without its port would serve.
TEST_F(way_to_finish, every_command_names_the_port_of_the_module_served) {
    auto first = operative_module();
    // The fault comes at the first chunk of block 2, so exactly two blocks are written when the
    // run fails.
    auto second = with_fault(operative_module(HW_REV_1_2), fault_kind::no_answer, 2, 0);
    second.address = 7;
    // Port 2 on the same bus makes this module "1-2", while the first keeps "1-1". The different
    // address keeps the two devices apart on the bus.
    second.ports = {2};
    auto script = bus_with({first, second});
    script.input_at_end = true;
    EXPECT_EQ(run_program(script, {"--port", "1-2"}), EXIT_NOT_WRITTEN);
    EXPECT_TRUE(fake_usb::errors().ends_with(std::string(WAITS) +
                                             "2 of 40 blocks written. To finish, run: "
                                             "kald12-update --port 1-2 hw 258\n"))
        << fake_usb::errors();
    // The module listed first was sent nothing at all: the --port of the run kept it out.
    EXPECT_TRUE(fake_usb::module(0).log.empty());

    // googletest calls SetUp once before the test body, so it is called again by hand to give the
    // second run a fresh start.
    SetUp();
    // The fault of the first run has to go, or the write would fail at block 2 before it reached
    // the interruption in block 4.
    script.devices[1].module.faults.clear();
    // Transfers are counted over the whole run, so those of the pass before the reset are added to
    // the position within the write. Block 4, chunk 0 comes after blocks 0 to 3, hence four stars
    // and "4 of 40".
    script.interruptions = {
        {fake_usb::interrupted_call::transfer,
         transfer_positions::OPERATIVE_PASS_TRANSFERS + transfer_positions::write_transfer(4, 0)}};
    EXPECT_EQ(run_program(script, {"--port", "1-2"}), RUN_INTERRUPTED);
    // An interrupted run gives its command on standard output, unlike the failed run above, but it
    // names the same port and revision.
    EXPECT_TRUE(fake_usb::console().ends_with(
        stars(4) + "Interrupted: the module is in its loader with 4 of 40 blocks written. To "
                   "finish, run: kald12-update --port 1-2 hw 258\n"))
        << fake_usb::console();
}

} // namespace
