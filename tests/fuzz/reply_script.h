// The reply fuzzer's input read as a module that answers however it likes: which module is
// plugged in and how the program is started, then what becomes of each bulk transfer in turn.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fake_usb.h"

namespace reply_fuzzing {

// Byte 0 sets the scene:
//   bit 0 set: the module starts in its loader, clear: in its application firmware
//   bit 1 set: hardware revision 1.2, clear: 1.1
//   bit 2 set: "hw" and the revision's number are given on the command line
// Every following entry stands for the next bulk transfer(s) of the run, OUT and IN alike, in
// the order the program makes them:
//   0 .. 64     a reply of that many bytes, which follow (cut short at the end of the input);
//               at an OUT transfer the request simply goes through to the module
//   65 .. 191   the module's own answers for the next (tag - 64) transfers
//   192 .. 254  the transfer fails with libusb code -(tag - 191), from -1 to -63
//   255         the transfer fails with the code in the next 4 bytes, little-endian; a code
//               of 0 (success) is read as LIBUSB_ERROR_OTHER
// Past the last entry the module answers everything itself, so that a short input can put
// one fault anywhere and still reach the end of the update.
constexpr std::uint8_t LONGEST_REPLY = 64;
constexpr std::uint8_t FIRST_PASS_TAG = 65;
constexpr std::uint8_t FIRST_FAILURE_TAG = 192;
constexpr std::uint8_t ANY_CODE_TAG = 255;

constexpr std::uint8_t STARTS_IN_LOADER = 0x01;
constexpr std::uint8_t REVISION_1_2 = 0x02;
constexpr std::uint8_t REVISION_ON_COMMAND_LINE = 0x04;

struct fuzz_run {
    fake_usb::bus_script script;
    std::vector<std::string> args;           // after the program's own name
    std::uint16_t command_line_revision = 0; // what args state, 0 for nothing
};

fuzz_run read_fuzz_input(std::span<const std::uint8_t> input);

// The parts of the reading that the bus target shares: the module that byte 0 describes, the
// command line it asks for, and the entries that script the bulk transfers.
fake_usb::plugged_device module_for(std::uint8_t scene);
void read_command_line(std::uint8_t scene, fuzz_run& run);
void read_transfer_entries(std::span<const std::uint8_t> entries, fake_usb::bus_script& script);

} // namespace reply_fuzzing
