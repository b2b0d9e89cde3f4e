// The program under test, run as a child with the emulator's standard input, output and error,
// so that a terminal stays a terminal.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kald12_umockdev {

struct child_start {
    pid_t pid = -1;
    int error = 0; // errno of a failed fork or exec; the child has then already ended
};

// Starts the program (searched on PATH) with the preload library in front of any the
// environment names. With deny_file_override the child runs without the capabilities that let
// root open a node regardless of its mode, so that a read-only node refuses the open for root
// as for anyone else.
child_start start_program(const std::vector<std::string>& program, const std::string& preload,
                          bool deny_file_override);

// The exit status the emulator passes on for a child's wait status: its exit code, or 128 plus
// the signal that ended it.
int exit_status_of(int wait_status);

} // namespace kald12_umockdev
