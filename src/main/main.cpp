#include "main/command_line.h"
#include "main/driver.h"
#include "platform/interruption.h"
#include "platform/standard_streams.h"
#include "station/station.h"

int main(int argc, char* argv[]) {
    // Both before libusb opens anything, so that none of its descriptors can take the number
    // of a closed standard stream, and no interruption goes unrecorded.
    prepare_standard_streams();
    watch_for_interruptions();
    // The station starts the program again for each unit, as an ordinary run of one port.
    const command_options options = parse_command_line(argc, argv);
    const int status = options.action == command_action::station ? run_station(options, argv[0])
                                                                 : run_updater(argc, argv);
    if (status == RUN_INTERRUPTED) {
        end_by_interruption();
    }
    finish_output();
    return status;
}
