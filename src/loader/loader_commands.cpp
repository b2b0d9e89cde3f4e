// The four loader commands, each one request built in a fresh record, one exchange, and a check
// of the reply code. The reply lands in the request's own record, so a reply of fewer than two
// bytes leaves (part of) the command word in place, and no command word passes a reply check.
#include <algorithm>

#include "loader/loader.h"
#include "platform/console.h"

namespace {

// Words 0 to 3 of a version reply: the reply word, then frm, io and hw.
constexpr int VERSION_REPLY_SIZE = 8;

// Sizes of the requests as they go on the wire.
constexpr int COMMAND_ONLY_SIZE = 2;
constexpr int COMMAND_AND_ARGUMENT_SIZE = 4;

usb_packet request_with(std::uint16_t command, int count) {
    usb_packet packet{};
    set_packet_word(packet, 0, command);
    packet.count = count;
    return packet;
}

bool reply_code_is(const usb_packet& reply, std::uint16_t expected) {
    return (packet_word(reply, 0) & REPLY_CODE_MASK) == expected;
}

// One answered command: the exchange, then the reply check, each with its own line on failure.
bool exchange_and_check(usb_packet& packet, std::uint16_t expected_reply,
                        const char* exchange_failed, const char* wrong_reply) {
    if (!usb_transact(packet, packet)) {
        console_print("%s", exchange_failed);
        return false;
    }
    if (!reply_code_is(packet, expected_reply)) {
        console_print("%s", wrong_reply);
        return false;
    }
    return true;
}

} // namespace

bool cmd_version(std::uint16_t& frm, std::uint16_t& io, std::uint16_t& hw) {
    usb_packet packet = request_with(CMD_VERSION, COMMAND_ONLY_SIZE);
    if (!exchange_and_check(packet, REPLY_VERSION, "Error in version command\n",
                            "Error in version read\n")) {
        return false;
    }
    // A reply too short to hold all three words is as unusable as one with the wrong code.
    if (packet.count < VERSION_REPLY_SIZE) {
        console_print("Error in version read\n");
        return false;
    }
    frm = packet_word(packet, 1);
    io = packet_word(packet, 2);
    hw = packet_word(packet, 3);
    return true;
}

bool cmd_reset() {
    const usb_packet packet = request_with(CMD_RESET, COMMAND_ONLY_SIZE);
    if (!usb_send(packet)) {
        console_print("Error in reset command\n");
        return false;
    }
    return true;
}

bool cmd_data_send(int offset, std::span<const std::uint8_t> data) {
    // A chunk that does not fit one packet never goes out.
    if (data.size() > CHUNK_SIZE) {
        console_print("Error in data send command\n");
        return false;
    }
    const auto length = static_cast<int>(data.size());
    usb_packet packet = request_with(CMD_DATA_SEND, COMMAND_AND_ARGUMENT_SIZE + length);
    set_packet_word(packet, 1, static_cast<std::uint16_t>(offset));
    std::ranges::copy(data, packet.payload.begin() + DATA_SEND_HEADER_SIZE);
    return exchange_and_check(packet, REPLY_DATA_SEND, "Error in data send command\n",
                              "Error in data send check\n");
}

bool cmd_data_write(int block) {
    usb_packet packet = request_with(CMD_DATA_WRITE, COMMAND_AND_ARGUMENT_SIZE);
    set_packet_word(packet, 1, static_cast<std::uint16_t>(block));
    return exchange_and_check(packet, REPLY_DATA_WRITE, "Error in data write command\n",
                              "Error in data write check\n");
}
