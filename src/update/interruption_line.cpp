// The line that tells the operator of an interrupted run what the module holds and how to
// finish: a module left in its loader needs the revision on the command line, since a loader
// does not report the one its image must fit.
#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "platform/console.h"
#include "update/program_device.h"

void print_interruption(const update_facts& facts) {
    constexpr int block_count = IMAGE_SIZE / BLOCK_SIZE;
    const int revision = hw_revision;
    const bool finishable = find_firmware_image(hw_revision).has_value();
    switch (facts.stage) {
    case module_stage::untouched:
        console_print("Interrupted before the reset: the module runs its firmware as before.\n");
        return;
    case module_stage::reset_sent:
        if (finishable) {
            console_print("Interrupted after the reset: the module is restarting, nothing "
                          "written yet. To finish, run: kald12-update hw %d\n",
                          revision);
            return;
        }
        break;
    case module_stage::in_loader:
        if (finishable) {
            console_print("Interrupted: the module is in its loader with %d of %d blocks "
                          "written. To finish, run: kald12-update hw %d\n",
                          facts.blocks_written, block_count, revision);
            return;
        }
        break;
    }
    // No image of this program fits the revision: no command of it can finish the job.
    console_print("Interrupted: the module is in its loader with %d of %d blocks written, and "
                  "no image here fits its hardware revision.\n",
                  facts.blocks_written, block_count);
}
