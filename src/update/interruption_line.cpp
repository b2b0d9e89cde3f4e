// The lines that tell the operator of a run that ended early what the module holds and how to
// finish: a module left in its loader needs the revision on the command line, since a loader
// does not report the one its image must fit, and its port, since another module may be attached.
#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "platform/console.h"
#include "platform/standard_error.h"
#include "update/finish_command.h"
#include "update/program_device.h"

namespace {

constexpr int BLOCK_COUNT = IMAGE_SIZE / BLOCK_SIZE;

} // namespace

void print_interruption(const update_facts& facts) {
    const bool can_finish = finishable(hw_revision);
    const finish_command command = finish_command_for(facts.port, hw_revision);
    switch (facts.stage) {
    case module_stage::untouched:
        console_print("Interrupted before the reset: the module runs its firmware as before.\n");
        return;
    case module_stage::reset_sent:
        if (can_finish) {
            console_print("Interrupted after the reset: the module is restarting, nothing "
                          "written yet. To finish, run: %s\n",
                          command.data());
            return;
        }
        break;
    case module_stage::in_loader:
        if (can_finish) {
            console_print("Interrupted: the module is in its loader with %d of %d blocks "
                          "written. To finish, run: %s\n",
                          facts.blocks_written, BLOCK_COUNT, command.data());
            return;
        }
        break;
    }
    // No image of this program fits the revision: no command of it can finish the job.
    console_print("Interrupted: the module is in its loader with %d of %d blocks written, and "
                  "no image here fits its hardware revision.\n",
                  facts.blocks_written, BLOCK_COUNT);
}

void print_way_to_finish(const update_facts& facts) {
    if (!finishable(hw_revision) || facts.versions_refused) {
        return;
    }
    const finish_command command = finish_command_for(facts.port, hw_revision);
    switch (facts.stage) {
    case module_stage::untouched:
        return;
    case module_stage::reset_sent:
        error_print("kald12-update: the module may be waiting in its loader, nothing written "
                    "yet. To finish, run: %s\n",
                    command.data());
        return;
    case module_stage::in_loader:
        error_print("kald12-update: the module waits in its loader with %d of %d blocks written. "
                    "To finish, run: %s\n",
                    facts.blocks_written, BLOCK_COUNT, command.data());
        return;
    }
}
