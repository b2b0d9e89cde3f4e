// How the emulated module shows itself on a USB bus: its descriptors and its answers to the
// standard requests of endpoint 0. The same in the application firmware and in the loader, as
// the program finds both by one vendor and product.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kald12_redir {

constexpr std::uint16_t MODULE_VENDOR = 0x04D8;
constexpr std::uint16_t MODULE_PRODUCT = 0x3101;
constexpr std::uint16_t MODULE_RELEASE = 0x0100;
constexpr std::uint8_t MODULE_CONFIGURATION = 1;
constexpr std::uint8_t MODULE_INTERFACE = 0;
constexpr std::uint8_t VENDOR_CLASS = 0xFF;
constexpr std::uint8_t BULK_OUT = 0x01;
constexpr std::uint8_t BULK_IN = 0x81;
constexpr std::uint16_t MAX_PACKET_SIZE = 64;

// What endpoint 0 does with one setup packet.
struct control_answer {
    bool stall = false;
    std::array<std::uint8_t, 64> bytes{};
    std::size_t length = 0;      // for a request from the device: what goes back, at most wLength
    bool clears_in_halt = false; // CLEAR_FEATURE(ENDPOINT_HALT) on the IN endpoint
};

struct setup_packet {
    std::uint8_t request_type;
    std::uint8_t request;
    std::uint16_t value;
    std::uint16_t index;
    std::uint16_t length;
};

// Answers the standard requests that reach the module as control transfers (address,
// configuration and alternate setting are handled by the bus). Anything else stalls.
control_answer answer_control(const setup_packet& setup);

std::span<const std::uint8_t> device_descriptor();
std::span<const std::uint8_t> configuration_descriptor();

} // namespace kald12_redir
