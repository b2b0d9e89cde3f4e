// The emulated module's answers to the standard requests of endpoint 0, from the descriptors
// that every transport shows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "module_descriptors.h"

namespace kald12_redir {

using kald12_model::BULK_IN;
using kald12_model::BULK_OUT;
using kald12_model::MAX_PACKET_SIZE;
using kald12_model::MODULE_CONFIGURATION;
using kald12_model::MODULE_INTERFACE;
using kald12_model::MODULE_PRODUCT;
using kald12_model::MODULE_RELEASE;
using kald12_model::MODULE_VENDOR;
using kald12_model::VENDOR_CLASS;

// What endpoint 0 does with one setup packet.
struct control_answer {
    bool stall = false;
    std::array<std::uint8_t, 64> bytes{};
    std::size_t length = 0; // for a request from the device: what goes back, at most wLength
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

} // namespace kald12_redir
