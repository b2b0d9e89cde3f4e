// What a run of the program must never do, judged from outside the program: from the bulk
// transfers the scripted libusb carried, the console text and the exit status. The judge knows
// the module's protocol and the program's documented promises, none of the program's code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_usb.h"

namespace reply_fuzzing {

struct finished_run {
    const std::vector<fake_usb::transfer>& transfers;
    const std::string& console;
    int exit_status;
    std::uint16_t command_line_revision; // 0: none given
    // The bus the run met; without it, every transfer is taken to reach the module.
    const fake_usb::bus_script* bus = nullptr;
};

// The first rule the run broke, in words, or an empty string when it kept them all:
// - every transfer has the 2000 ms time-out; no request is longer than 64 bytes and none reads
//   more than one 64-byte packet;
// - every request is one of the four loader commands, well formed, and a data chunk lies
//   inside its 4096-byte block;
// - nothing is sent after a failed command (a failed transfer, a request the module took only
//   in part, or a reply that does not check; the reset is never answered and its result is not
//   looked at, so it is not one of them);
// - one "*" per block whose write succeeded;
// - exit status 0 exactly when all 40 blocks were written, in order, and what was written is
//   the built-in image for the module's revision; no other status than 0, 1 and 255;
// - the console ends with a whole line, so the operator reads what happened;
// and, given the bus the run met:
// - every transfer goes to the module found: the first module listed at the start (devices
//   present at the start are listed in the order of the script), and the console's "Found"
//   line names it; no transfer at all when there was none;
// - the device that took a reset is not spoken to again until the module's time to come back
//   (the 5 s pause and the 10 s of looking for it) is over: after a reset the module comes
//   back as a new device, and until then the old one is a module on its way out.
std::string first_broken_rule(const finished_run& run);

} // namespace reply_fuzzing
