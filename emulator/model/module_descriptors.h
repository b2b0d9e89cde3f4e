// How the module shows itself on a USB bus: its identity and its descriptors as the bytes on the
// wire. The same in the application firmware and in the loader, as the program finds both by one
// vendor and product. Every transport shows these: umockdev in its sysfs records, usbredir on
// endpoint 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kald12_model {

constexpr std::uint16_t MODULE_VENDOR = 0x04D8;
constexpr std::uint16_t MODULE_PRODUCT = 0x3101;
constexpr std::uint16_t MODULE_RELEASE = 0x0100;
constexpr std::uint8_t MODULE_CONFIGURATION = 1;
constexpr std::uint8_t MODULE_INTERFACE = 0;
constexpr std::uint8_t VENDOR_CLASS = 0xFF;
constexpr std::uint8_t BULK_OUT = 0x01;
constexpr std::uint8_t BULK_IN = 0x81;
constexpr std::uint16_t MAX_PACKET_SIZE = 64;

constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr std::uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr std::uint8_t DESCRIPTOR_ENDPOINT = 5;

constexpr std::uint8_t low_byte(std::uint16_t word) {
    return static_cast<std::uint8_t>(word & 0xFF);
}
constexpr std::uint8_t high_byte(std::uint16_t word) {
    return static_cast<std::uint8_t>(word >> 8);
}

namespace descriptor_fields {
constexpr std::uint8_t TRANSFER_BULK = 2;
// USB 2.0 without a BOS descriptor: the host asks for nothing beyond the two below.
constexpr std::uint16_t USB_RELEASE = 0x0200;
constexpr std::uint8_t BUS_POWERED = 0x80;
constexpr std::uint8_t MAX_POWER_100_MA = 50;
} // namespace descriptor_fields

// One field or group of fields per line.
// clang-format off
constexpr std::array<std::uint8_t, 18> DEVICE_DESCRIPTOR{
    18, DESCRIPTOR_DEVICE,
    low_byte(descriptor_fields::USB_RELEASE), high_byte(descriptor_fields::USB_RELEASE),
    0, 0, 0, // class, subclass and protocol are the interface's
    MAX_PACKET_SIZE,
    low_byte(MODULE_VENDOR), high_byte(MODULE_VENDOR),
    low_byte(MODULE_PRODUCT), high_byte(MODULE_PRODUCT),
    low_byte(MODULE_RELEASE), high_byte(MODULE_RELEASE),
    0, 0, 0, // no strings, so the host has no reason to ask for any
    1,       // one configuration
};

constexpr std::size_t CONFIGURATION_SIZE = 9 + 9 + 7 + 7;
constexpr std::array<std::uint8_t, CONFIGURATION_SIZE> CONFIGURATION_DESCRIPTOR{
    // configuration 1: one interface, bus powered
    9, DESCRIPTOR_CONFIGURATION,
    low_byte(CONFIGURATION_SIZE), high_byte(CONFIGURATION_SIZE),
    1, MODULE_CONFIGURATION, 0, descriptor_fields::BUS_POWERED,
    descriptor_fields::MAX_POWER_100_MA,
    // interface 0: two endpoints, vendor-specific
    9, DESCRIPTOR_INTERFACE, MODULE_INTERFACE, 0, 2, VENDOR_CLASS, 0, 0, 0,
    // the two bulk endpoints of the loader protocol
    7, DESCRIPTOR_ENDPOINT, BULK_OUT, descriptor_fields::TRANSFER_BULK,
    low_byte(MAX_PACKET_SIZE), high_byte(MAX_PACKET_SIZE), 0,
    7, DESCRIPTOR_ENDPOINT, BULK_IN, descriptor_fields::TRANSFER_BULK,
    low_byte(MAX_PACKET_SIZE), high_byte(MAX_PACKET_SIZE), 0,
};
// clang-format on

} // namespace kald12_model
