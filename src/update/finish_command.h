// The command that finishes the job for a module left in its loader. A loader does not report the
// revision that its image must fit, so the command names the revision that the run learned; and
// it names the module's port where the run knows it, so that it serves this module and no other
// when several are attached.
#pragma once

#include <array>
#include <cstdint>

#include "usb/module_port.h"

// "kald12-update --port 255-255.255.255.255.255.255.255 hw 65535" and the terminating zero.
constexpr std::size_t FINISH_COMMAND_SIZE = 64;
using finish_command = std::array<char, FINISH_COMMAND_SIZE>;

// Whether a command of this program can finish the job: an image fits the revision.
bool finishable(std::uint16_t revision);

// "kald12-update --port 1-2 hw 257", or "kald12-update hw 257" for a port that is unknown.
finish_command finish_command_for(const module_port& port, std::uint16_t revision);
