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

// A module's version reply.
struct module_versions {
    bool known = false;
    std::uint16_t frm = 0;
    std::uint16_t io = 0;
    std::uint16_t hw = 0;
};

// What the update learned and did, for the run's record. Filled in as the update goes, across
// the passes of one run.
struct update_facts {
    module_versions application;      // the first answer of the application firmware
    module_versions loader;           // the latest answer of the loader
    module_versions rebooted;         // the answer after the final reboot, when it was checked
    std::uint16_t image_revision = 0; // the revision whose image was chosen; 0: none
    int blocks_written = 0;
};

// Runs once per connection: reads the versions, then sends an operative module into its loader,
// or writes the image for hw_revision into a module whose loader answers.
program_result program_device(update_facts& facts);
program_result program_device(); // the same, for a caller that keeps no record

// After the final reboot, on a new connection: reads the versions and prints them as every
// version reply is printed. True when the module answers from its application firmware.
bool confirm_new_firmware(update_facts& facts);
