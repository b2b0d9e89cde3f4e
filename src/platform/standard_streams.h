// The process's standard streams, made safe at the start and accounted for at the end.
#pragma once

// Opens each of standard input, output and error that is closed onto the null device, before
// anything else opens a file (libusb): otherwise a later descriptor would take its number, and
// a prompt would read libusb's own wake-up events. A reader of the output that goes away
// (`| head -1`) no longer ends the program; its prints just cannot be written.
void prepare_standard_streams();
// Says once, on standard error, that output could not be written, if that happened.
void finish_output();
