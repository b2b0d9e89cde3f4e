// The firmware update as seen from one open connection to the module.
#pragma once

#include <cstdint>

#include "usb/module_port.h"

// Printed without a line end after each block written, so that the marks run along one line
// that a failure line may then end.
constexpr char PROGRESS_MARK = '*';

// The module's hardware revision word; 0 stands for none known. Set from the command line and,
// whenever the module answers with its application firmware, from the module itself.
extern std::uint16_t hw_revision;

// What a loader reports in its version reply, and how long it takes to restart into it.
constexpr std::uint16_t LOADER_FRM_VERSION = 0xFF00;
constexpr std::uint16_t LOADER_IO_VERSION = 0x0100;
constexpr int RESET_WAIT_MS = 5000;
// With nobody at the input to ask again, a run sends no more resets into the loader than this.
constexpr int UNATTENDED_RESETS = 3;

enum class program_result {
    stopped,   // the job is over without a complete write: a refusal, a failed command, an
               // interruption, or a module that does not restart in its loader unattended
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

// Where the module stands as far as the run knows it.
enum class module_stage {
    untouched,  // it runs its application firmware as before; nothing was written
    reset_sent, // it took the reset that restarts it in its loader; nothing written yet
    in_loader,  // its loader answered; blocks_written blocks of the image are in place
    written,    // the whole image is in place and the module was told to reboot
};

// What the update learned and did, for the run's record, the unattended stop, the look for the
// module after its reset and the line of an interrupted run. Filled in as the update goes,
// across the passes of one run.
struct update_facts {
    module_port port;                 // the module's; depth 0 when unknown (or none was found)
    module_versions application;      // the first answer of the application firmware
    module_versions loader;           // the latest answer of the loader
    module_versions rebooted;         // the answer after the final reboot, when it was checked
    std::uint16_t image_revision = 0; // the revision whose image was chosen; 0: none
    int blocks_written = 0;           // of the latest loader pass
    module_stage stage = module_stage::untouched;
    int resets_sent = 0;           // resets sent to the application firmware in this run
    bool last_reset_taken = false; // the module took the request of the last of them
    bool versions_refused = false; // it answered with versions of no firmware served here
};

// Runs once per connection: reads the versions, then sends an operative module into its loader,
// or writes the image for hw_revision into a module whose loader answers.
program_result program_device(update_facts& facts);
program_result program_device(); // the same, for a caller that keeps no record

// After the final reboot, on a new connection: reads the versions and prints them as every
// version reply is printed. True when the module answers from its application firmware.
bool confirm_new_firmware(update_facts& facts);

// The one line of a run that an interruption stopped: where it stopped, what the module holds,
// and the command that finishes the job. Once said, a second interruption has no line to add.
void print_interruption(const update_facts& facts);
// Keeps that line, for the facts as they are now, for a second interruption, which ends the
// process at once (platform/interruption.h): called whenever the facts it tells of change.
void keep_interruption_line(const update_facts& facts);

// After a run that ended without a complete write and left the module in its loader, or perhaps
// there (it did not come back after its reset into the loader): one line on standard error that
// says so, with the blocks written and the command that finishes the job. Nothing when the module
// was not sent into its loader, or no image fits its revision.
void print_way_to_finish(const update_facts& facts);
