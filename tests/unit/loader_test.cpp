/*
 * Exercises the loader's commands one at a time, and below them the packet exchange they share,
 * against a scripted USB bus. The commands take no device argument: they act on the module that
 * was opened last, so a test opens it first, then issues its command and looks at the recorded
 * transfers and the console. Tables of cases cover the bytes sent, the replies accepted and the
 * transfers that fail. The last tests call the exchange directly to pin down what it does to the
 * packet's count and payload.
 */
#include <algorithm>
#include <array>
#include <functional>
#include <numeric>

#include <gtest/gtest.h>
#include <libusb.h>

#include "loader/loader.h"
#include "test_names.h"
#include "updater_fixture.h"

namespace {

using testing_support::bytes;
using testing_support::loader_module;
using testing_support::requests_sent;

// Base of the fixtures here. Opening is left to each test and not done in a SetUp, because the
// faults and replies have to be in the script before the module is opened.
class loader_commands : public testing_support::updater_test {
  protected:
    // A loader on the bus, opened, with the given faults and replies scripted. The bulk
    // transfers are counted from 1: the request is 1, its reply 2.
    void open_loader(std::vector<fake_usb::call_fault> transfer_faults = {},
                     std::vector<fake_usb::scripted_reply> replies = {}) {
        // Revision 0x0102 is what the version test expects to read back as the hardware word.
        auto script = testing_support::bus_with({loader_module(0x0102)});
        script.transfer_faults = std::move(transfer_faults);
        script.replies = std::move(replies);
        open_first_device(script);
    }
};

// The array is built once and lives until the program ends, so spans over it stay valid after the
// calls that take them.
const std::array<std::uint8_t, 60>& sample_chunk() {
    static const auto chunk = [] {
        std::array<std::uint8_t, 60> bytes{};
        // Fills in 0xA0 to 0xDB, 60 different values, so a byte that is lost, doubled or moved
        // shows up in the comparison.
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{0xA0});
        return bytes;
    }();
    return chunk;
}

// The command is stored with its arguments bound, which lets one test body serve commands of
// different signatures.
struct request_case {
    const char* name;
    std::function<bool()> command;
    std::vector<std::uint8_t> on_the_wire;
};

void PrintTo(const request_case& c, std::ostream* out) {
    *out << c.name;
}

class request_bytes : public loader_commands, public ::testing::WithParamInterface<request_case> {};

// The comparison covers the length too: trailing padding or a full 64-byte packet for a two-byte
// command would fail.
TEST_P(request_bytes, are_exactly_the_command_and_its_arguments) {
    open_loader();
    EXPECT_TRUE(GetParam().command());
    const auto sent = requests_sent();
    // Fatal, so that the first request is not read from an empty list.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0], GetParam().on_the_wire);
    // Covers whatever transfers the command made. The reset has no read, so for it only the
    // timeout of the request is checked.
    for (const auto& transfer : fake_usb::transfers()) {
        EXPECT_EQ(transfer.timeout, USB_TIMEOUT_MS);
        if (transfer.endpoint == EP_IN) {
            EXPECT_EQ(transfer.length, PACKET_SIZE); // every read asks for a whole packet
        }
    }
}

// Builds the expected request: the command word and the offset, each low byte first, then the
// start of the sample chunk. The header takes 4 bytes, so a full chunk of 60 makes exactly 64.
std::vector<std::uint8_t> data_send_bytes(int offset_low, int offset_high, std::size_t count) {
    auto expected = bytes({0xF0, 0x01, offset_low, offset_high});
    const auto chunk = sample_chunk();
    expected.insert(expected.end(), chunk.begin(), chunk.begin() + static_cast<long>(count));
    return expected;
}

// Offset 4080 is 68 * 60, where the last chunk of a 4096-byte block starts with 16 bytes left; as
// 0x0FF0 it travels as F0 0F. Larger values keep their low 16 bits: offset 0x12345 is sent as 45
// 23, and block 0x10027 as 27 00, the same as block 39. An empty chunk is still sent, as a header
// alone.
INSTANTIATE_TEST_SUITE_P(
    commands, request_bytes,
    ::testing::Values(
        request_case{"version",
                     [] {
                         // The command needs somewhere to put its words, but this row looks only
                         // at the request; their values are checked in a test of their own.
                         std::uint16_t frm = 0, io = 0, hw = 0;
                         return cmd_version(frm, io, hw);
                     },
                     bytes({0x01, 0x00})},
        request_case{"reset", [] { return cmd_reset(); }, bytes({0x02, 0x00})},
        request_case{"data_send_full", [] { return cmd_data_send(0, sample_chunk()); },
                     data_send_bytes(0x00, 0x00, 60)},
        request_case{"data_send_last_of_block",
                     [] { return cmd_data_send(4080, std::span(sample_chunk()).first(16)); },
                     data_send_bytes(0xF0, 0x0F, 16)},
        request_case{"data_send_empty", [] { return cmd_data_send(120, {}); },
                     bytes({0xF0, 0x01, 0x78, 0x00})},
        request_case{"data_send_offset_low_16_bits",
                     [] { return cmd_data_send(0x12345, std::span(sample_chunk()).first(1)); },
                     data_send_bytes(0x45, 0x23, 1)},
        request_case{"data_write_last_block", [] { return cmd_data_write(39); },
                     bytes({0xF1, 0x01, 0x27, 0x00})},
        request_case{"data_write_block_low_16_bits", [] { return cmd_data_write(0x10027); },
                     bytes({0xF1, 0x01, 0x27, 0x00})}),
    testing_support::case_name{});

// Each word holds the major number in its high byte and the minor in its low byte, so 0xFF00 is
// the 255.0 that a loader reports as its firmware version.
TEST_F(loader_commands, version_reads_its_three_words_from_the_reply) {
    open_loader();
    std::uint16_t frm = 0, io = 0, hw = 0;
    ASSERT_TRUE(cmd_version(frm, io, hw));
    EXPECT_EQ(frm, 0xFF00);
    EXPECT_EQ(io, 0x0100);
    EXPECT_EQ(hw, 0x0102);
    EXPECT_EQ(fake_usb::console(), "");
}

// The module leaves the bus on a reset, so a read after it could only fail. One transfer in total
// shows that none is tried.
TEST_F(loader_commands, reset_reads_nothing_and_succeeds_as_the_module_drops_off) {
    open_loader();
    EXPECT_TRUE(cmd_reset());
    ASSERT_EQ(fake_usb::transfers().size(), 1U);
    EXPECT_EQ(fake_usb::transfers()[0].endpoint, EP_OUT);
    EXPECT_EQ(fake_usb::console(), "");
}

// 61 bytes and the 4-byte header would make 65, one more than a packet holds. The console has the
// command's line alone, with no "write error" before it, because no transfer was attempted.
TEST_F(loader_commands, data_send_refuses_a_chunk_longer_than_60_bytes_before_sending) {
    open_loader();
    const std::array<std::uint8_t, 61> too_long{};
    EXPECT_FALSE(cmd_data_send(0, too_long));
    EXPECT_TRUE(fake_usb::transfers().empty());
    EXPECT_EQ(fake_usb::console(), "Error in data send command\n");
}

// What each answered command makes of a reply, given as the exact bytes that come back.
struct reply_case {
    const char* name;
    std::function<bool()> command;
    // An empty vector is a reply of zero bytes, which is a successful read and so reaches the
    // command's check; it is not the same as no reply.
    std::vector<std::uint8_t> reply;
    bool accepted;
    const char* console;
};

void PrintTo(const reply_case& c, std::ostream* out) {
    *out << c.name;
}

class reply_check : public loader_commands, public ::testing::WithParamInterface<reply_case> {};

// Scripts transfer 2, the reply, so the request goes out normally and the outcome depends on the
// reply bytes alone.
TEST_P(reply_check, accepts_only_the_expected_reply_code) {
    open_loader({}, {{2, GetParam().reply}});
    EXPECT_EQ(GetParam().command(), GetParam().accepted);
    EXPECT_EQ(fake_usb::console(), GetParam().console);
}

// Plain functions with no arguments, so that the tables below can name them directly as commands.
bool version() {
    std::uint16_t frm = 0, io = 0, hw = 0;
    return cmd_version(frm, io, hw);
}
bool data_send() {
    return cmd_data_send(0, sample_chunk());
}
bool data_write() {
    return cmd_data_write(0);
}

// Appends the fill byte until the reply has the given size, as when a module answers with a whole
// packet. A head longer than that size would be cut.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> head, std::size_t size, int fill) {
    head.resize(size, static_cast<std::uint8_t>(fill));
    return head;
}

// The first byte has to be that of the command and the second has to match in its low bits: 0xFE
// passes for 0x02 and 0xFF for 0x03. The length counts too. A version reply needs 8 bytes, its
// code and three words, so 6 bytes with a good code are refused for want of the hardware word. The
// data commands need just the 2 bytes of the code and ignore what follows, as the 0x5A filling
// shows.
INSTANTIATE_TEST_SUITE_P(
    replies, reply_check,
    ::testing::Values(
        reply_case{"version_top_bits_ignored", version,
                   bytes({0x01, 0xFE, 0x00, 0xFF, 0x00, 0x01, 0x01, 0x01}), true, ""},
        reply_case{"version_wrong_code", version, padded(bytes({0x02, 0x02}), 64, 0), false,
                   "Error in version read\n"},
        reply_case{"version_data_send_code", version, padded(bytes({0xF0, 0x03}), 64, 0), false,
                   "Error in version read\n"},
        reply_case{"version_empty", version, {}, false, "Error in version read\n"},
        reply_case{"version_one_byte", version, bytes({0x01}), false, "Error in version read\n"},
        reply_case{"version_without_hw_word", version, bytes({0x01, 0x02, 0x00, 0xFF, 0x00, 0x01}),
                   false, "Error in version read\n"},
        reply_case{"data_send_two_bytes", data_send, bytes({0xF0, 0x03}), true, ""},
        reply_case{"data_send_other_bytes_ignored", data_send,
                   padded(bytes({0xF0, 0xFF}), 64, 0x5A), true, ""},
        reply_case{"data_send_version_code", data_send, bytes({0x01, 0x02}), false,
                   "Error in data send check\n"},
        reply_case{"data_send_empty", data_send, {}, false, "Error in data send check\n"},
        reply_case{"data_send_one_byte", data_send, bytes({0xF0}), false,
                   "Error in data send check\n"},
        reply_case{"data_write_accepted", data_write, bytes({0xF1, 0x03, 0x00, 0x00}), true, ""},
        reply_case{"data_write_data_send_code", data_write, bytes({0xF0, 0x03}), false,
                   "Error in data write check\n"},
        reply_case{"data_write_one_byte", data_write, bytes({0xF1}), false,
                   "Error in data write check\n"}),
    testing_support::case_name{});

// The reply has a good code and a complete first word, 0x1234, but stops there. The check must
// therefore come before any word is stored, or frm would change while the other two kept their old
// values.
TEST_F(loader_commands, version_leaves_its_words_alone_when_the_reply_is_refused) {
    open_loader({}, {{2, bytes({0x01, 0x02, 0x34, 0x12})}});
    std::uint16_t frm = 0xAAAA, io = 0xBBBB, hw = 0xCCCC;
    EXPECT_FALSE(cmd_version(frm, io, hw));
    EXPECT_EQ(frm, 0xAAAA);
    EXPECT_EQ(io, 0xBBBB);
    EXPECT_EQ(hw, 0xCCCC);
}

// A failed transfer: the exchange's line with libusb's code, then the command's own line.
struct transfer_failure_case {
    const char* name;
    std::function<bool()> command;
    // Counted from 1: 1 fails the request and 2 its reply.
    int failing_transfer;
    int code;
    const char* console;
    // Equals failing_transfer in these rows, since the command stops at the transfer that fails:
    // no read after a failed write and no second attempt.
    std::size_t transfers_made;
};

void PrintTo(const transfer_failure_case& c, std::ostream* out) {
    *out << c.name;
}

class transfer_failure : public loader_commands,
                         public ::testing::WithParamInterface<transfer_failure_case> {};

// The exchange prints the direction and the code, then the command adds its own name. That second
// line ends in "command", which sets a failed transfer apart from a reply that came but was
// refused ("read" or "check").
TEST_P(transfer_failure, prints_two_lines_and_goes_no_further) {
    open_loader({{GetParam().failing_transfer, GetParam().code}});
    EXPECT_FALSE(GetParam().command());
    EXPECT_EQ(fake_usb::console(), GetParam().console);
    EXPECT_EQ(fake_usb::transfers().size(), GetParam().transfers_made);
}

// Each command that is answered has a row for its write and one for its read; the reset has a
// write row alone because it reads nothing.
INSTANTIATE_TEST_SUITE_P(
    failures, transfer_failure,
    ::testing::Values(transfer_failure_case{"version_write", version, 1, LIBUSB_ERROR_TIMEOUT,
                                            "write error -7\nError in version command\n", 1},
                      transfer_failure_case{"version_read", version, 2, LIBUSB_ERROR_TIMEOUT,
                                            "read error -7\nError in version command\n", 2},
                      transfer_failure_case{"reset_write", [] { return cmd_reset(); }, 1,
                                            LIBUSB_ERROR_NO_DEVICE,
                                            "write error -4\nError in reset command\n", 1},
                      transfer_failure_case{"data_send_write", data_send, 1, LIBUSB_ERROR_PIPE,
                                            "write error -9\nError in data send command\n", 1},
                      transfer_failure_case{"data_send_read", data_send, 2, LIBUSB_ERROR_IO,
                                            "read error -1\nError in data send command\n", 2},
                      transfer_failure_case{"data_write_write", data_write, 1,
                                            LIBUSB_ERROR_NO_DEVICE,
                                            "write error -4\nError in data write command\n", 1},
                      transfer_failure_case{"data_write_read", data_write, 2, LIBUSB_ERROR_OVERFLOW,
                                            "read error -8\nError in data write command\n", 2}),
    testing_support::case_name{});

// Here the module itself stays silent and no transfer is scripted to fail. The request is taken,
// so the failure appears on the read, with -7 for a timeout.
TEST_F(loader_commands, an_unanswered_request_times_out_on_the_read) {
    auto script = testing_support::bus_with({loader_module()});
    script.devices[0].module.faults = {{kald12_model::fault_kind::no_answer, 1}};
    open_first_device(script);
    EXPECT_FALSE(data_write());
    EXPECT_EQ(fake_usb::console(), "read error -7\nError in data write command\n");
}

// libusb can report success for a bulk OUT that the module took only in part; such a request
// was not sent.
TEST_F(loader_commands, a_request_taken_only_in_part_is_a_failed_write) {
    // Runs once with a command that has a reply and once with the reset, which has none and so
    // could not notice the loss through a missing answer. Each round opens a module of its own,
    // since the fault strikes request 1.
    for (const bool answered : {true, false}) {
        auto script = testing_support::bus_with({loader_module()});
        script.devices[0].module.faults = {{kald12_model::fault_kind::short_write, 1}};
        open_first_device(script);
        EXPECT_FALSE(answered ? data_write() : cmd_reset());
        // The -1 is LIBUSB_ERROR_IO. libusb reported no error, so the exchange has to derive this
        // code from the number of bytes taken.
        EXPECT_EQ(fake_usb::console(), answered ? "write error -1\nError in data write command\n"
                                                : "write error -1\nError in reset command\n");
        EXPECT_EQ(fake_usb::transfers().size(), 1U) << "no read follows the failed write";
        ASSERT_EQ(fake_usb::module(0).log.size(), 1U);
        // A data write is 4 bytes long and a reset 2; fewer must have arrived, or the fault did
        // not act and the test would prove nothing.
        EXPECT_LT(fake_usb::module(0).log[0].length, answered ? 4U : 2U) << "the module's view";
    }
}

// The exchange itself, below the commands.
class packet_exchange : public loader_commands {
  protected:
    // Fills the payload with 0x40 to 0x7F, values that do not occur in the scripted replies, so a
    // byte from the reply can be told from one left over.
    usb_packet patterned_request() {
        usb_packet packet{};
        packet.count = PACKET_SIZE;
        std::iota(packet.payload.begin(), packet.payload.end(), std::uint8_t{0x40});
        return packet;
    }
};

// Uses the sending half alone, so there is no reply to script and one request is all that may
// appear.
TEST_F(packet_exchange, sends_a_whole_packet_in_one_transfer) {
    open_loader();
    usb_packet packet = patterned_request();
    EXPECT_TRUE(usb_send(packet));
    const auto sent = requests_sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_TRUE(std::ranges::equal(sent[0], packet.payload));
}

// The same packet serves as request and reply, so what the reply does not cover still holds the
// request. Anyone reading the payload has to go by the count, here 8, and not by the bytes beyond
// it.
TEST_F(packet_exchange, a_short_reply_overwrites_only_the_bytes_received) {
    const auto reply = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    open_loader({}, {{2, reply}});
    usb_packet packet = patterned_request();
    // Copied before the exchange, because the exchange writes into the packet.
    const usb_packet before = packet;
    ASSERT_TRUE(usb_transact(packet, packet));
    EXPECT_EQ(packet.count, 8);
    EXPECT_TRUE(std::ranges::equal(std::span(packet.payload).first(8), reply));
    EXPECT_TRUE(std::ranges::equal(std::span(packet.payload).subspan(8),
                                   std::span(before.payload).subspan(8)));
}

// The count of 0 is the one sign that nothing came: the payload still looks like a full packet.
// This is why the commands have to check the length of a reply as well as its code.
TEST_F(packet_exchange, an_empty_reply_is_a_success_that_changes_no_payload_byte) {
    open_loader({}, {{2, {}}});
    usb_packet packet = patterned_request();
    const usb_packet before = packet;
    ASSERT_TRUE(usb_transact(packet, packet));
    EXPECT_EQ(packet.count, 0);
    EXPECT_EQ(packet.payload, before.payload);
}

// A count of 2 sends a two-byte request and differs from both 0 and a full packet, so a count
// reset or overwritten on failure would show. Without a command above it, the exchange prints its
// single line.
TEST_F(packet_exchange, a_failed_read_leaves_the_count_alone) {
    open_loader({{2, LIBUSB_ERROR_TIMEOUT}});
    usb_packet packet = patterned_request();
    packet.count = 2;
    EXPECT_FALSE(usb_transact(packet, packet));
    EXPECT_EQ(packet.count, 2);
    EXPECT_EQ(fake_usb::console(), "read error -7\n");
}

// Word 1 occupies payload bytes 2 and 3. The bytes are checked one by one because a round trip
// through the two functions would also succeed in the host's own order, whichever that is.
TEST(packet_words, are_little_endian_on_every_host) {
    usb_packet packet{};
    set_packet_word(packet, 1, 0x0FF0);
    EXPECT_EQ(packet.payload[2], 0xF0);
    EXPECT_EQ(packet.payload[3], 0x0F);
    EXPECT_EQ(packet_word(packet, 1), 0x0FF0);
}

} // namespace
