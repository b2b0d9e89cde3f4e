// The module's loader protocol: the packet record, the two bulk exchanges and the four loader
// commands. Every request is one bulk OUT transfer, every reply one bulk IN transfer of at most
// 64 bytes; fields are little-endian 16-bit words whatever the host's byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <libusb.h>

// Endpoints of interface 0 and the limits of one transfer.
constexpr unsigned char EP_OUT = 0x01;
constexpr unsigned char EP_IN = 0x81;
constexpr unsigned int USB_TIMEOUT_MS = 2000;
constexpr int PACKET_SIZE = 64;
// The result a request taken only in part is reported with ("write error -1"): libusb's code
// for a transfer that did not complete as asked.
constexpr int SHORT_WRITE_ERROR = LIBUSB_ERROR_IO;

// Command words; each answered command's reply code is its command word with bit 9 set.
constexpr std::uint16_t CMD_VERSION = 0x0001;
constexpr std::uint16_t CMD_RESET = 0x0002;
constexpr std::uint16_t CMD_DATA_SEND = 0x01F0;
constexpr std::uint16_t CMD_DATA_WRITE = 0x01F1;
constexpr std::uint16_t REPLY_VERSION = 0x0201;
constexpr std::uint16_t REPLY_DATA_SEND = 0x03F0;
constexpr std::uint16_t REPLY_DATA_WRITE = 0x03F1;
constexpr std::uint16_t REPLY_CODE_MASK = 0x03FF;

// The loader assembles a block of BLOCK_SIZE bytes from data-send chunks of at most CHUNK_SIZE.
constexpr int BLOCK_SIZE = 4096;
constexpr int CHUNK_SIZE = 60;
// Bytes in front of a chunk's data: the command word and the offset word.
constexpr int DATA_SEND_HEADER_SIZE = 4;
static_assert(DATA_SEND_HEADER_SIZE + CHUNK_SIZE == PACKET_SIZE);

// One packet as the host holds it. In a request, count is the number of payload bytes to send;
// in a reply, the number of bytes received. count itself never goes on the wire.
struct usb_packet {
    std::int32_t count;
    std::array<std::uint8_t, PACKET_SIZE> payload;
};

// Where word index starts in the payload, worked out in the payload's own index type.
constexpr std::size_t word_offset(int index) {
    return 2 * static_cast<std::size_t>(index);
}

constexpr std::uint16_t packet_word(const usb_packet& packet, int index) {
    const auto low = packet.payload.at(word_offset(index));
    const auto high = packet.payload.at(word_offset(index) + 1);
    return static_cast<std::uint16_t>(low | (high << 8));
}

constexpr void set_packet_word(usb_packet& packet, int index, std::uint16_t value) {
    packet.payload.at(word_offset(index)) = static_cast<std::uint8_t>(value & 0xFF);
    packet.payload.at(word_offset(index) + 1) = static_cast<std::uint8_t>(value >> 8);
}

// The open handle of the module. The driver opens and closes it; the exchanges only use it.
extern libusb_device_handle* device_handle;

// Sends the request's first count bytes; nothing is read back.
bool usb_send(const usb_packet& packet);
// Sends the request, then reads one reply of up to PACKET_SIZE bytes into reply, which may be
// the request's own record: payload bytes the module did not send keep what they held.
bool usb_transact(const usb_packet& request, usb_packet& reply);
// What usb_transact tells the edge that carries its transfers, just before it sends a request
// that expects a reply: the read of length bytes at endpoint follows the request at once, unless
// the request fails. An edge where each transfer costs a round trip of its own (a browser) has
// the read waiting while the request goes out; libusb's edge has nothing to do.
void reply_read_follows(unsigned char endpoint, int length);

// The loader commands. Each prints its own line when it fails (after the exchange's line when a
// transfer failed) and returns false.
bool cmd_version(std::uint16_t& frm, std::uint16_t& io, std::uint16_t& hw);
bool cmd_reset();
bool cmd_data_send(int offset, std::span<const std::uint8_t> data);
bool cmd_data_write(int block);
