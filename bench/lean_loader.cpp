#include "lean_loader.h"

#include <algorithm>
#include <array>

#include <libusb.h>

#include "loader/loader.h"
#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/standard_error.h"

// The opaque libusb handle: the stand-in has one loader and needs nothing in it.
struct libusb_device_handle {};

namespace lean_loader {
namespace {

using reply_bytes = std::array<unsigned char, PACKET_SIZE>;

// The loader answers every request with a whole packet: the reply word first, then for the
// version command its frm, io and hw words (a loader of hardware revision 1.1).
constexpr reply_bytes reply_with(std::uint16_t reply_word, std::uint16_t frm = 0,
                                 std::uint16_t io = 0, std::uint16_t hw = 0) {
    reply_bytes bytes{};
    const std::array<std::uint16_t, 4> words{reply_word, frm, io, hw};
    for (std::size_t index = 0; index < words.size(); ++index) {
        bytes.at(2 * index) = static_cast<unsigned char>(words.at(index) & 0xFF);
        bytes.at((2 * index) + 1) = static_cast<unsigned char>(words.at(index) >> 8);
    }
    return bytes;
}

constexpr reply_bytes VERSION_REPLY = reply_with(REPLY_VERSION, 0xFF00, 0x0100, 0x0101);
constexpr reply_bytes DATA_SEND_REPLY = reply_with(REPLY_DATA_SEND);
constexpr reply_bytes DATA_WRITE_REPLY = reply_with(REPLY_DATA_WRITE);

libusb_device_handle loader_handle;
transfer_counts seen;
const reply_bytes* pending_reply = nullptr;

std::uint16_t command_word(const unsigned char* data, int length) {
    if (length < 2) {
        return 0;
    }
    return static_cast<std::uint16_t>(data[0] | (data[1] << 8));
}

// Takes one request. A reset gets no answer, like anything the loader does not know.
void take_request(const unsigned char* data, int length) {
    ++seen.out_transfers;
    seen.bytes_sent += length;
    switch (command_word(data, length)) {
    case CMD_VERSION:
        pending_reply = &VERSION_REPLY;
        break;
    case CMD_DATA_SEND:
        ++seen.data_sends;
        pending_reply = &DATA_SEND_REPLY;
        break;
    case CMD_DATA_WRITE:
        ++seen.data_writes;
        pending_reply = &DATA_WRITE_REPLY;
        break;
    default:
        pending_reply = nullptr;
        break;
    }
}

// Hands out the pending reply. With none pending a real loader stays silent until the time-out;
// the stand-in fails at once, since a benchmark that hits this is measuring a mistake.
int give_reply(unsigned char* data, int length, int* transferred) {
    ++seen.in_transfers;
    if (pending_reply == nullptr) {
        ++seen.unanswered;
        *transferred = 0;
        return LIBUSB_ERROR_TIMEOUT;
    }
    const int size = std::min(length, PACKET_SIZE);
    std::copy_n(pending_reply->begin(), size, data);
    pending_reply = nullptr;
    *transferred = size;
    return 0;
}

} // namespace

const transfer_counts& counts() {
    return seen;
}

void reset_counts() {
    seen = transfer_counts{};
}

void open_loader() {
    device_handle = &loader_handle;
    pending_reply = nullptr;
}

} // namespace lean_loader

int libusb_bulk_transfer(libusb_device_handle* /*handle*/, unsigned char endpoint,
                         unsigned char* data, int length, int* transferred,
                         unsigned int /*timeout*/) {
    if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
        return lean_loader::give_reply(data, length, transferred);
    }
    lean_loader::take_request(data, length);
    *transferred = length;
    return 0;
}

// The console and the clock: the benchmark neither prints the dialogue nor waits. The line kept
// for a second interruption is formatted as the program formats it, and dropped.

void console_print(const char* /*format*/, ...) {}

void error_print(const char* /*format*/, ...) {}

void keep_line_for_second_interruption(std::string_view /*line*/) {}

key_wait wait_for_character() {
    return key_wait::key;
}

bool pause_ms(int /*milliseconds*/) {
    return true;
}

bool pending_interruption() {
    return false;
}
