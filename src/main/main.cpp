#include "main/driver.h"
#include "platform/interruption.h"
#include "platform/standard_streams.h"

int main(int argc, char* argv[]) {
    // Both before libusb opens anything, so that none of its descriptors can take the number
    // of a closed standard stream, and no interruption goes unrecorded.
    prepare_standard_streams();
    watch_for_interruptions();
    const int status = run_updater(argc, argv);
    if (status == RUN_INTERRUPTED) {
        end_by_interruption();
    }
    finish_output();
    return status;
}
