// The station's units: each an ordinary run of this program in a process of its own, so that the
// program's state (the revision, the open handle, the console) stays per unit, and a unit that
// fails, hangs or crashes disturbs no other. Each unit has a process group of its own, so that
// only the station decides what Ctrl-C does to it; it reads its Enters from a pipe that the
// station writes, and its standard output and error go into pipes that the station reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct unit_process {
    std::intptr_t id = -1; // the system's id of the process; -1: none
    int input = -1;        // the station's end of the unit's standard input; -1: closed
    int output = -1;       // the station's end of the unit's standard output; -1: closed
    int errors = -1;       // the station's end of the unit's standard error; -1: closed
};

// Starts this program again with the arguments (the first is the name it gets), in a process
// group of its own, with pipes for its three standard streams. Its input is ended at once when
// with_input is false. False when the system refused; unit_process_problem() says why.
bool start_unit_process(std::span<const char* const> args, bool with_input, unit_process& unit);
const char* unit_process_problem();

// One Enter for the unit's wait: a line end on its input.
void give_unit_enter(unit_process& unit);
// Ends the unit's input: its waits go on at once, as at the end of any input.
void end_unit_input(unit_process& unit);
// Sends the station's interruption (the signal it received first) to the unit's process group.
void interrupt_unit(const unit_process& unit);

// Reads what the unit wrote on one of its streams (unit.output or unit.errors) without waiting.
// Returns the bytes read; 0 once the stream has ended (or cannot be read); -1 when nothing is
// there yet.
long read_unit_stream(int stream, std::span<char> buffer);
// Closes the station's end of one of the unit's streams.
void close_unit_stream(int& stream);

// How a unit ended.
enum class unit_end_kind {
    exited,      // with an exit status
    interrupted, // by an interruption's signal (Ctrl-C, SIGTERM, SIGHUP), as an interrupted run
                 // ends
    killed,      // by another signal (a crash, a kill)
};
struct unit_end {
    unit_end_kind kind = unit_end_kind::exited;
    int status = 0; // exited: the exit status; otherwise the status a shell shows (128 + signal)
};

// Whether the unit's process has ended, without waiting; once it has, its id is given back and
// every pipe closed.
bool unit_has_ended(unit_process& unit, unit_end& end);
