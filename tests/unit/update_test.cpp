/*
 * Runs program_device() against a simulated USB bus and checks its result, the console text, the
 * requests sent and the value left in hw_revision. A case describes a module, opens it, sets
 * hw_revision where the outcome depends on it, and makes one call. Tests that need a certain bus
 * transfer to fail open their own script with transfer_faults; the others go through run_once. The
 * failure tests use two counts, both from 1: requests, and transfers, where the write of a request
 * and the read of its reply count separately.
 */
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <libusb.h>

#include "loader/loader.h"
#include "test_names.h"
#include "transfer_positions.h"
#include "update/program_device.h"
#include "updater_fixture.h"

namespace {

using kald12_model::fault_kind;
using testing_support::loader_module;
using testing_support::operative_module;
using testing_support::requests_sent;
using testing_support::stars;

using testing_support::COMPLETE;
using testing_support::NOT_IN_LOADER;
using testing_support::READY;
// Expected when a loader answers while hw_revision is still 0, even if that loader reports a
// revision itself.
constexpr const char* NO_REVISION = "Unable to obtain hardware revision. Please start the "
                                    "program, when the module is operative.\n";

// Base of the fixtures below, so that plain tests and parameterized ones share the same way of
// making a single call.
class update_procedure : public testing_support::updater_test {
  protected:
    // The revision stands for what an earlier call has learnt; the default 0 means none is known.
    // It must be in place before program_device() runs, since a loader's image is chosen by it.
    program_result run_once(const fake_usb::plugged_device& device, std::uint16_t revision = 0) {
        open_first_device(testing_support::bus_with({device}));
        hw_revision = revision;
        return program_device();
    }
};

// What one call makes of the module's version readout.
struct decision_case {
    // Labels the case in the test's output.
    const char* name;
    fake_usb::plugged_device device;
    // hw_revision before the call. The operative cases give it a value other than the module's, so
    // that an update by the call shows.
    std::uint16_t revision_before;
    program_result result;
    std::string console;
    // An operative module's hardware version replaces the old value, even by 0; a loader's leaves
    // it alone.
    std::uint16_t revision_after;
};

// googletest finds this overload through the argument's namespace and prints the name in place of
// the object's raw bytes.
void PrintTo(const decision_case& c, std::ostream* out) {
    *out << c.name;
}

// Starts from the default loader module and replaces the two versions that decide whether the
// loader is supported; its hardware version stays as it was.
fake_usb::plugged_device loader_reporting(std::uint16_t frm, std::uint16_t io) {
    auto device = loader_module();
    device.module.loader_frm = frm;
    device.module.loader_io = io;
    return device;
}

// The same for a module running its application, where the hardware version matters too, as the
// call stores it in hw_revision.
fake_usb::plugged_device application_reporting(std::uint16_t frm, std::uint16_t io,
                                               std::uint16_t hw) {
    auto device = operative_module(hw);
    device.module.app_frm = frm;
    device.module.app_io = io;
    return device;
}

// The fixture already derives from the googletest base class, so only the parameter interface is
// added.
class decision : public update_procedure, public ::testing::WithParamInterface<decision_case> {};

TEST_P(decision, follows_the_version_readout) {
    const auto& c = GetParam();
    EXPECT_EQ(run_once(c.device, c.revision_before), c.result);
    EXPECT_EQ(fake_usb::console(), c.console);
    EXPECT_EQ(hw_revision, c.revision_after);
    // Only the stopped cases are held to one request: the reconnect cases also send a reset after
    // the version command.
    if (c.result == program_result::stopped) {
        EXPECT_EQ(requests_sent().size(), 1U) << "nothing goes out after the version command";
    }
}

// The values sit at the edges of the decision. Firmware 0xFEFF still counts as operative, 0xFF00
// with io 0x0100 is the supported loader, and 0xFF01 and 0xFFFF are refused. Versions print as
// high byte, dot, low byte, both decimal: 0x1234 gives 18.52. For a supported loader the known
// revision decides next: 0 asks for an operative start, while 0x0103 and 0xFFFF are unsupported.
INSTANTIATE_TEST_SUITE_P(
    readouts, decision,
    ::testing::Values(
        decision_case{"operative", application_reporting(0x0103, 0x0100, 0x0101), 0x0102,
                      program_result::reconnect,
                      std::string("Version: frm:1.3, io:1.0 hw:1.1\n") + NOT_IN_LOADER, 0x0101},
        decision_case{"operative_highest_version", application_reporting(0xFEFF, 0x1234, 0x0102), 0,
                      program_result::reconnect,
                      std::string("Version: frm:254.255, io:18.52 hw:1.2\n") + NOT_IN_LOADER,
                      0x0102},
        decision_case{"operative_unsupported_hw", application_reporting(0x0001, 0, 0x0103), 0x0101,
                      program_result::reconnect,
                      std::string("Version: frm:0.1, io:0.0 hw:1.3\n") + NOT_IN_LOADER, 0x0103},
        decision_case{"operative_no_hw", application_reporting(0x0200, 0, 0), 0x0101,
                      program_result::reconnect,
                      std::string("Version: frm:2.0, io:0.0 hw:0.0\n") + NOT_IN_LOADER, 0},
        decision_case{"loader_wrong_io", loader_reporting(0xFF00, 0x0101), 0x0101,
                      program_result::stopped,
                      "Version: frm:255.0, io:1.1 hw:1.1\nUnsupported device version\n", 0x0101},
        decision_case{"frm_ff01", loader_reporting(0xFF01, 0x0100), 0x0101, program_result::stopped,
                      "Version: frm:255.1, io:1.0 hw:1.1\nUnsupported device version\n", 0x0101},
        decision_case{"frm_ffff", loader_reporting(0xFFFF, 0x0100), 0x0101, program_result::stopped,
                      "Version: frm:255.255, io:1.0 hw:1.1\nUnsupported device version\n", 0x0101},
        decision_case{"loader_without_revision", loader_module(0x0101), 0, program_result::stopped,
                      std::string("Version: frm:255.0, io:1.0 hw:1.1\n") + NO_REVISION, 0},
        decision_case{"loader_unsupported_revision", loader_module(0x0101), 0x0103,
                      program_result::stopped,
                      "Version: frm:255.0, io:1.0 hw:1.1\nUnsupported hardware version.\n", 0x0103},
        decision_case{
            "loader_revision_ffff", loader_module(0x0101), 0xFFFF, program_result::stopped,
            "Version: frm:255.0, io:1.0 hw:1.1\nUnsupported hardware version.\n", 0xFFFF}),
    testing_support::case_name{});

TEST_F(update_procedure, operative_module_is_prompted_then_reset_then_given_five_seconds) {
    EXPECT_EQ(run_once(operative_module()), program_result::reconnect);
    // The order matters: the reset goes out only after the prompt and the wait. No read follows
    // it, so no reply is expected. Only the tail of the call log is compared, which leaves out
    // whatever was logged before the version command.
    const std::vector<std::string> expected{"bulk out 2",
                                            "bulk in 64",
                                            "print Version: frm:1.3, io:1.0 hw:1.1\n",
                                            std::string("print ") + NOT_IN_LOADER,
                                            "wait",
                                            "bulk out 2",
                                            "pause 5000"};
    const auto& calls = fake_usb::calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.end() - static_cast<long>(expected.size()), calls.end()),
        expected);
    EXPECT_EQ(requests_sent().back(), testing_support::bytes({0x02, 0x00}));
}

TEST_F(update_procedure, a_failed_reset_into_the_loader_still_pauses_and_reconnects) {
    auto script = testing_support::bus_with({operative_module()});
    // Transfers 1 and 2 are the version command and its reply, so 3 is the write of the reset.
    script.transfer_faults = {{3, LIBUSB_ERROR_NO_DEVICE}};
    open_first_device(script);
    EXPECT_EQ(program_device(), program_result::reconnect);
    EXPECT_EQ(fake_usb::console(), std::string("Version: frm:1.3, io:1.0 hw:1.1\n") +
                                       NOT_IN_LOADER + "write error -4\nError in reset command\n");
    EXPECT_EQ(fake_usb::calls().back(), "pause 5000");
}

TEST_F(update_procedure, a_failed_version_command_ends_without_a_version_line) {
    auto script = testing_support::bus_with({loader_module()});
    // Transfer 2 is the read of the version reply.
    script.transfer_faults = {{2, LIBUSB_ERROR_TIMEOUT}};
    open_first_device(script);
    // With a supported revision known, the stop can't be put down to a missing one.
    hw_revision = HW_REV_1_1;
    EXPECT_EQ(program_device(), program_result::stopped);
    EXPECT_EQ(fake_usb::console(), "read error -7\nError in version command\n");
}

// The image is chosen by the revision the program knows, not by what the loader reports.
struct image_case {
    const char* name;
    std::uint16_t revision;
    // Shown in the version line only; it has no say in the choice of the image.
    std::uint16_t loader_hw;
    // Points at the program's own image array, which the case doesn't own.
    const std::array<std::uint8_t, IMAGE_SIZE>* image;
};

void PrintTo(const image_case& c, std::ostream* out) {
    *out << c.name;
}

class complete_write : public update_procedure, public ::testing::WithParamInterface<image_case> {};

// Rebuilds the image from the packets. A block of 4096 bytes takes 69 data packets, 68 of 60 bytes
// and one of 16, and then a write command, so 70 requests; with the version command and the final
// reset, 40 blocks make 1 + 40 * 70 + 1 = 2802.
TEST_P(complete_write, sends_every_byte_of_the_image_once_and_in_order) {
    const auto& c = GetParam();
    EXPECT_EQ(run_once(loader_module(c.loader_hw), c.revision), program_result::written);

    const auto sent = requests_sent();
    // Fatal on a mismatch, because the loops below index into the list without checking its
    // length.
    ASSERT_EQ(sent.size(), std::size_t{transfer_positions::LOADER_PASS_REQUESTS});
    std::vector<std::uint8_t> carried;
    // Request 0 is the version command.
    std::size_t next = 1;
    for (int block = 0; block < 40; ++block) {
        for (int offset = 0; offset < 4096; offset += 60, ++next) {
            const auto& packet = sent[next];
            // The last packet starts at 68 * 60 = 4080 and carries the remaining 16 bytes.
            const std::size_t length = offset == 4080 ? 16 : 60;
            ASSERT_EQ(packet.size(), 4 + length) << "block " << block << " offset " << offset;
            // Both header fields are sent low byte first.
            ASSERT_EQ(packet[0] | (packet[1] << 8), CMD_DATA_SEND);
            // The offset counts within the block and starts again at 0 in the next one.
            ASSERT_EQ(packet[2] | (packet[3] << 8), offset);
            carried.insert(carried.end(), packet.begin() + 4, packet.end());
        }
        // The write command names the block, which the data packets don't; at most 39, the number
        // fits in the low byte.
        ASSERT_EQ(sent[next++], testing_support::bytes({0xF1, 0x01, block, 0x00}));
    }
    // By now next is 1 + 40 * 70 = 2801, the index of the last request.
    EXPECT_EQ(sent[next], testing_support::bytes({0x02, 0x00}));
    EXPECT_TRUE(std::ranges::equal(carried, *c.image));
    // Checks the receiving side as well: the packets may be right and still end up in the wrong
    // place.
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, *c.image));

    // Built from the loader's own report, so the third case expects hw:1.2 although the 1.1 image
    // is sent.
    const std::string version =
        "Version: frm:255.0, io:1.0 hw:" + std::to_string(c.loader_hw >> 8) + "." +
        std::to_string(c.loader_hw & 0xFF) + "\n";
    EXPECT_EQ(fake_usb::console(), version + READY + stars(40) + COMPLETE);
}

// The third case tells the two sources apart: the known revision is 1.1, the loader says 1.2, and
// the 1.1 image must go out.
INSTANTIATE_TEST_SUITE_P(images, complete_write,
                         ::testing::Values(image_case{"hw_1_1", 0x0101, 0x0101, &image_hw_1_1},
                                           image_case{"hw_1_2", 0x0102, 0x0102, &image_hw_1_2},
                                           image_case{"hw_1_1_loader_says_1_2", 0x0101, 0x0102,
                                                      &image_hw_1_1}),
                         testing_support::case_name{});

TEST_F(update_procedure, each_star_follows_its_block_write_and_the_dialogue_waits_twice) {
    run_once(loader_module(), HW_REV_1_1);
    std::vector<std::string> dialogue;
    std::string previous;
    for (const auto& call : fake_usb::calls()) {
        if (call == "print *") {
            EXPECT_EQ(previous, "bulk in 64") << "a star is printed right after a write's reply";
        }
        // Leaves out the bus traffic and the stars, so that the prompts and waits stand next to
        // each other.
        if (!call.starts_with("bulk") && call != "print *") {
            dialogue.push_back(call);
        }
        // Updated last, so that the check above sees the call before the star.
        previous = call;
    }
    const std::vector<std::string> expected{"print Version: frm:255.0, io:1.0 hw:1.1\n",
                                            std::string("print ") + READY, "wait",
                                            std::string("print ") + COMPLETE, "wait"};
    // Calls logged before the version line are ignored; only the last five count.
    EXPECT_EQ(std::vector<std::string>(dialogue.end() - 5, dialogue.end()), expected);
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("print *")), 40);
}

// The image is already in the module when the reset fails, so the result stays written. The error
// lines come after the completion text, and the final wait still follows them.
TEST_F(update_procedure, a_failed_final_reset_still_completes_and_waits) {
    auto script = testing_support::bus_with({loader_module()});
    script.transfer_faults = {{transfer_positions::FINAL_RESET_TRANSFER, LIBUSB_ERROR_NO_DEVICE}};
    open_first_device(script);
    hw_revision = HW_REV_1_1;
    EXPECT_EQ(program_device(), program_result::written);
    EXPECT_TRUE(fake_usb::console().ends_with(stars(40) + COMPLETE +
                                              "write error -4\nError in reset command\n"));
    EXPECT_EQ(fake_usb::calls().back(), "wait");
}

// A failure while block k is on its way: exactly k stars, the failure's lines right after them,
// and nothing more on the bus.
struct block_failure_case {
    const char* name;
    // Counts from 0 and equals the number of stars expected, since a star appears only after the
    // block's write has been answered.
    int block;
    // 0 to 68 are the data packets.
    int chunk; // 69: the block's data write
    fault_kind fault;
    // A failed transfer gives an error line with the libusb code and a line naming the command; a
    // reply that arrives but doesn't fit gives the check line alone.
    std::string lines;
};

void PrintTo(const block_failure_case& c, std::ostream* out) {
    *out << c.name;
}

class block_failure : public update_procedure,
                      public ::testing::WithParamInterface<block_failure_case> {};

TEST_P(block_failure, leaves_one_star_per_block_written_and_sends_nothing_more) {
    const auto& c = GetParam();
    auto device = loader_module();
    device.module.faults = {{c.fault, 0, c.block, c.chunk}};
    EXPECT_EQ(run_once(device, HW_REV_1_1), program_result::stopped);
    EXPECT_TRUE(fake_usb::console().ends_with(READY + stars(c.block) + c.lines))
        << fake_usb::console();
    // The failing request is counted too. For block 17, chunk 33 that is 1 + 17 * 70 + 33 + 1 =
    // 1225: the version command, 17 whole blocks, 33 packets and the one that fails.
    const long requests = transfer_positions::write_request(c.block, c.chunk);
    // The module's count and the bus log must agree, so a retry or a closing reset would show in
    // either.
    EXPECT_EQ(fake_usb::module(0).requests, requests);
    EXPECT_EQ(static_cast<long>(requests_sent().size()), requests);
}

// The cases cover the first and last chunk, the block write, and the first and last block. In
// block 39 a fault leaves 39 stars, even at chunk 69, when all the data has been sent.
INSTANTIATE_TEST_SUITE_P(
    faults, block_failure,
    ::testing::Values(block_failure_case{"timeout_first_chunk", 0, 0, fault_kind::no_answer,
                                         "read error -7\nError in data send command\n"},
                      block_failure_case{"timeout_mid_block", 17, 33, fault_kind::no_answer,
                                         "read error -7\nError in data send command\n"},
                      block_failure_case{"stall_last_chunk", 39, 68, fault_kind::stall,
                                         "read error -9\nError in data send command\n"},
                      block_failure_case{"vanish_in_write", 5, 69, fault_kind::vanish,
                                         "read error -4\nError in data write command\n"},
                      block_failure_case{"wrong_code_send", 12, 3, fault_kind::wrong_code,
                                         "Error in data send check\n"},
                      block_failure_case{"empty_reply_write", 39, 69, fault_kind::empty_reply,
                                         "Error in data write check\n"},
                      block_failure_case{"one_byte_send", 1, 0, fault_kind::one_byte,
                                         "Error in data send check\n"},
                      block_failure_case{"short_write_send", 7, 12, fault_kind::short_write,
                                         "write error -1\nError in data send command\n"},
                      block_failure_case{"short_write_write", 30, 69, fault_kind::short_write,
                                         "write error -1\nError in data write command\n"}),
    testing_support::case_name{});

// Here the bus refuses the write itself, so there is no reply to read and the transfer list must
// end with that write.
TEST_F(update_procedure, a_failed_write_of_a_request_is_the_last_transfer) {
    auto script = testing_support::bus_with({loader_module()});
    // Block 3, chunk 3 is request 1 + 3 * 70 + 3 + 1 = 215. The 214 requests before it took two
    // transfers each, so its write is transfer 429.
    constexpr int block_3_chunk_3 = transfer_positions::write_transfer(3, 3);
    script.transfer_faults = {{block_3_chunk_3, LIBUSB_ERROR_PIPE}};
    open_first_device(script);
    hw_revision = HW_REV_1_1;
    EXPECT_EQ(program_device(), program_result::stopped);
    EXPECT_TRUE(fake_usb::console().ends_with(stars(3) + "write error -9\n"
                                                         "Error in data send command\n"));
    EXPECT_EQ(fake_usb::transfers().size(), std::size_t{block_3_chunk_3});
}

} // namespace
