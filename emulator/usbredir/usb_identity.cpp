#include "usb_identity.h"

#include <algorithm>

namespace kald12_redir {
namespace {

constexpr std::uint8_t low(std::uint16_t word) {
    return static_cast<std::uint8_t>(word & 0xFF);
}
constexpr std::uint8_t high(std::uint16_t word) {
    return static_cast<std::uint8_t>(word >> 8);
}

constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr std::uint8_t DESCRIPTOR_INTERFACE = 4;
constexpr std::uint8_t DESCRIPTOR_ENDPOINT = 5;
constexpr std::uint8_t TRANSFER_BULK = 2;
// USB 2.0 without a BOS descriptor: the host asks for nothing beyond these two.
constexpr std::uint16_t USB_RELEASE = 0x0200;
constexpr std::uint8_t BUS_POWERED = 0x80;
constexpr std::uint8_t MAX_POWER_100_MA = 50;

// Descriptors as the bytes on the wire, one field or group of fields per line.
// clang-format off
constexpr std::array<std::uint8_t, 18> DEVICE{
    18, DESCRIPTOR_DEVICE,
    low(USB_RELEASE), high(USB_RELEASE),
    0, 0, 0, // class, subclass and protocol are the interface's
    MAX_PACKET_SIZE,
    low(MODULE_VENDOR), high(MODULE_VENDOR),
    low(MODULE_PRODUCT), high(MODULE_PRODUCT),
    low(MODULE_RELEASE), high(MODULE_RELEASE),
    0, 0, 0, // no strings
    1,       // one configuration
};

constexpr std::size_t CONFIGURATION_SIZE = 9 + 9 + 7 + 7;
constexpr std::array<std::uint8_t, CONFIGURATION_SIZE> CONFIGURATION{
    // configuration 1: one interface, bus powered
    9, DESCRIPTOR_CONFIGURATION,
    low(CONFIGURATION_SIZE), high(CONFIGURATION_SIZE),
    1, MODULE_CONFIGURATION, 0, BUS_POWERED, MAX_POWER_100_MA,
    // interface 0: two endpoints, vendor-specific
    9, DESCRIPTOR_INTERFACE, MODULE_INTERFACE, 0, 2, VENDOR_CLASS, 0, 0, 0,
    // the two bulk endpoints of the loader protocol
    7, DESCRIPTOR_ENDPOINT, BULK_OUT, TRANSFER_BULK, low(MAX_PACKET_SIZE), high(MAX_PACKET_SIZE), 0,
    7, DESCRIPTOR_ENDPOINT, BULK_IN, TRANSFER_BULK, low(MAX_PACKET_SIZE), high(MAX_PACKET_SIZE), 0,
};
// clang-format on

constexpr std::uint8_t REQUEST_GET_STATUS = 0x00;
constexpr std::uint8_t REQUEST_CLEAR_FEATURE = 0x01;
constexpr std::uint8_t REQUEST_GET_DESCRIPTOR = 0x06;
constexpr std::uint8_t TO_HOST = 0x80;
constexpr std::uint8_t TYPE_MASK = 0x60; // standard, class or vendor
constexpr std::uint8_t RECIPIENT_MASK = 0x1F;
constexpr std::uint8_t RECIPIENT_ENDPOINT = 0x02;
constexpr std::uint16_t FEATURE_ENDPOINT_HALT = 0;

control_answer with_bytes(std::span<const std::uint8_t> bytes, std::uint16_t asked) {
    control_answer answer;
    answer.length = std::min<std::size_t>({bytes.size(), asked, answer.bytes.size()});
    std::copy_n(bytes.begin(), answer.length, answer.bytes.begin());
    return answer;
}

control_answer stall() {
    control_answer answer;
    answer.stall = true;
    return answer;
}

} // namespace

std::span<const std::uint8_t> device_descriptor() {
    return DEVICE;
}

std::span<const std::uint8_t> configuration_descriptor() {
    return CONFIGURATION;
}

control_answer answer_control(const setup_packet& setup) {
    if ((setup.request_type & TYPE_MASK) != 0) {
        return stall(); // the module has no class or vendor requests on endpoint 0
    }
    const bool to_host = (setup.request_type & TO_HOST) != 0;
    if (to_host && setup.request == REQUEST_GET_DESCRIPTOR) {
        switch (high(setup.value)) {
        case DESCRIPTOR_DEVICE:
            return with_bytes(DEVICE, setup.length);
        case DESCRIPTOR_CONFIGURATION:
            return low(setup.value) == 0 ? with_bytes(CONFIGURATION, setup.length) : stall();
        default:
            return stall(); // no strings, no qualifier, no BOS
        }
    }
    if (to_host && setup.request == REQUEST_GET_STATUS) {
        constexpr std::array<std::uint8_t, 2> NOTHING_SET{0, 0}; // not self powered, no halt
        return with_bytes(NOTHING_SET, setup.length);
    }
    if (!to_host && setup.request == REQUEST_CLEAR_FEATURE &&
        (setup.request_type & RECIPIENT_MASK) == RECIPIENT_ENDPOINT &&
        setup.value == FEATURE_ENDPOINT_HALT) {
        control_answer answer;
        answer.clears_in_halt = low(setup.index) == BULK_IN;
        return answer;
    }
    return stall();
}

} // namespace kald12_redir
