// The firmware update as seen from one open connection to the module.
#pragma once

#include <cstdint>

// The module's hardware revision word; 0 stands for none known. Set from the command line and,
// whenever the module answers with its application firmware, from the module itself.
extern std::uint16_t hw_revision;

// What a loader reports in its version reply, and how long it takes to restart into it.
constexpr std::uint16_t LOADER_FRM_VERSION = 0xFF00;
constexpr std::uint16_t LOADER_IO_VERSION = 0x0100;
constexpr int RESET_WAIT_MS = 5000;

enum class program_result {
    stopped,   // the job is over without a complete write: a refusal or a failed command
    reconnect, // the module was sent into its loader; connect again and call once more
    written,   // the whole image was written and the module told to reboot
};

// Runs once per connection: reads the versions, then sends an operative module into its loader,
// or writes the image for hw_revision into a module whose loader answers.
program_result program_device();
