/*
 * Answers control requests from fixed descriptors, without any state: the same setup packet gets
 * the same answer each time. answer_control picks the case, with_bytes cuts the data to size, and
 * whatever is not recognised ends in a stall.
 */
#include "usb_identity.h"

#include <algorithm>
#include <span>

namespace kald12_redir {
namespace {

using kald12_model::CONFIGURATION_DESCRIPTOR;
using kald12_model::DESCRIPTOR_CONFIGURATION;
using kald12_model::DESCRIPTOR_DEVICE;
using kald12_model::DEVICE_DESCRIPTOR;
using kald12_model::high_byte;
using kald12_model::low_byte;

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
    // The smallest of three sizes wins: what exists, what the host asked for and what the buffer
    // holds. Hosts often ask for 9 bytes of a configuration descriptor first to learn its full
    // length, so a short answer is normal.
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

control_answer answer_control(const setup_packet& setup) {
    if ((setup.request_type & TYPE_MASK) != 0) {
        return stall(); // the module has no class or vendor requests on endpoint 0
    }
    const bool to_host = (setup.request_type & TO_HOST) != 0;
    if (to_host && setup.request == REQUEST_GET_DESCRIPTOR) {
        // The value holds the descriptor type in its high byte and the index in its low byte:
        // 0x0200 is configuration 0.
        switch (high_byte(setup.value)) {
        case DESCRIPTOR_DEVICE:
            return with_bytes(DEVICE_DESCRIPTOR, setup.length);
        case DESCRIPTOR_CONFIGURATION:
            return low_byte(setup.value) == 0 ? with_bytes(CONFIGURATION_DESCRIPTOR, setup.length)
                                              : stall();
        default:
            return stall(); // no strings, no qualifier, no BOS
        }
    }
    if (to_host && setup.request == REQUEST_GET_STATUS) {
        constexpr std::array<std::uint8_t, 2> NOTHING_SET{0, 0}; // not self powered, no halt
        return with_bytes(NOTHING_SET, setup.length);
    }
    // Hosts send this to recover after a stall; refusing it would make their recovery fail.
    if (!to_host && setup.request == REQUEST_CLEAR_FEATURE &&
        (setup.request_type & RECIPIENT_MASK) == RECIPIENT_ENDPOINT &&
        setup.value == FEATURE_ENDPOINT_HALT) {
        return control_answer{}; // no endpoint is ever left halted: nothing to clear
    }
    return stall();
}

} // namespace kald12_redir
