// The bus fuzzer's input read as a whole USB bus around the module: what else is plugged in and
// where, when devices arrive and leave, how the module comes back after a reset, which libusb
// calls fail, and then what becomes of each bulk transfer, as for the reply fuzzer.
#pragma once

#include <cstdint>
#include <span>

#include "reply_script.h"

namespace bus_fuzzing {

// Byte 0 sets the module and the command line, as byte 0 of the reply fuzzer's input does, and:
//   bit 3 set: the display is not held at the first reset, so the module restarts in its
//              application firmware once more
//   bit 4 set: no device's port path can be read
//   bit 5 set: standard input is at its end: nobody answers the prompts
// Byte 1 lays out the bus:
//   bits 0-1: listed before the module: 0 nothing, 1 a device of another product, 2 a device
//             whose descriptor cannot be read, 3 a second module at another port
//   bit 2 set: a second module at another port, listed after the module
//   bit 3 set: that second module is plugged in only later, at byte 4's time (only where port
//              paths can be read: a module that arrives at an unknown place is as good as the
//              module coming back)
//   bit 4 set: a device of another product is plugged in at the module's port at byte 5's time
//   bit 5 set: the module is pulled out for good at byte 6's time
//   bit 6 set: the second module starts in its loader
// Byte 2: how long the module stays off the bus when it restarts, in 100 ms; 255: for ever.
// Byte 3: how long the module stays on the bus at its old address after a reset it took, still
//         answering, in 100 ms.
// Bytes 4-6: the times of byte 1, in 100 ms from the start.
// Byte 7: low 4 bits: the device list (counted from 1) that fails, 0 none; high 4 bits: the
//         open that fails. Byte 8: likewise the set-configuration and the claim.
// Bytes 9-10: a request of the module (counted from 1, little-endian; 0: none) that meets the
//         fault of the module model named by byte 11 (fault_kind's order, taken modulo its
//         number of kinds).
// Bytes 12 on: the bulk transfers, as the entries of the reply fuzzer's input.
// Bytes missing at the end of the input count as 0.
constexpr std::size_t TRANSFERS_FROM = 12;

constexpr std::uint8_t DISPLAY_NOT_HELD = 0x08;
constexpr std::uint8_t PORTS_UNREADABLE = 0x10;
constexpr std::uint8_t INPUT_AT_END = 0x20;

constexpr std::uint8_t LISTED_BEFORE = 0x03;
constexpr std::uint8_t OTHER_PRODUCT_BEFORE = 1;
constexpr std::uint8_t UNREADABLE_BEFORE = 2;
constexpr std::uint8_t MODULE_BEFORE = 3;
constexpr std::uint8_t SECOND_MODULE_AFTER = 0x04;
constexpr std::uint8_t SECOND_MODULE_LATER = 0x08;
constexpr std::uint8_t BYSTANDER_AT_THE_PORT = 0x10;
constexpr std::uint8_t MODULE_PULLED_OUT = 0x20;
constexpr std::uint8_t SECOND_MODULE_IN_LOADER = 0x40;

constexpr std::uint8_t NEVER_BACK = 255;
constexpr long TIME_UNIT_MS = 100;

reply_fuzzing::fuzz_run read_fuzz_input(std::span<const std::uint8_t> input);

} // namespace bus_fuzzing
