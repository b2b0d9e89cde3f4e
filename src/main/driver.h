// The program's entry: the command line, libusb's start, the module's discovery and the
// connection loop, with every resource given back on every way out.
#pragma once

#include "platform/record_file.h"

// Exit statuses. 0 only after the whole image was written.
constexpr int EXIT_WRITTEN = 0;
constexpr int EXIT_NOT_WRITTEN = 1;   // libusb worked, but the run ended without a full write
constexpr int EXIT_USAGE = 2;         // the command line was refused; nothing was done
constexpr int EXIT_NOT_RECORDED = 3;  // the whole image was written, but not its --report record
constexpr int EXIT_USB_FAILURE = 255; // libusb did not start or list, the module did not
                                      // open, configure or claim, or another copy holds it

// Not an exit status: the run was interrupted, has said so and given everything back, and the
// process is to end by the interruption's signal.
constexpr int RUN_INTERRUPTED = -1;

// Runs the whole update; returns one of the exit statuses above, or RUN_INTERRUPTED. A command
// line that asks for the station is the station's (src/station/station.h): where no station can
// run, it is refused here.
int run_updater(int argc, const char* const* argv);

// Says on standard error that this system runs no station, and returns EXIT_USAGE.
int station_unavailable();

// The --report file opened for appending before anything is touched, by a run or a station;
// false, said on standard error, when it cannot be: the caller then ends with EXIT_USAGE.
bool open_report(const char* file, record_file& output);

// Says on standard error that the build carries stand-in images, where it does: once per run,
// or once per station for all its units.
void warn_of_stand_in_images();
