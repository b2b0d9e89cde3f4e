// Interruptions of a run: Ctrl-C, a request to terminate, a hang-up of the terminal. The first
// one is only recorded when it arrives; the program acts on it at its next safe point (a wait,
// the pause, between two exchanges), and the waits and the pause end early while one is pending.
//
// A second interruption that arrives while the first is still being honoured ends the process
// at once, wherever the program is: a USB call that does not return (libusb's hub queries on
// Windows have no time-out, so one wedged device can hang a listing) can then no longer hold it.
// Before it ends, it writes to standard output the line kept for it (below), which says where
// the module stands and how to finish, and then ends as end_by_interruption() does, by the first
// interruption's signal (on Windows with STATUS_CONTROL_C_EXIT), without the run's record. Any
// two count, however they come: Ctrl-C typed twice at the terminal, or on POSIX SIGINT, SIGTERM
// or SIGHUP sent twice by another process, as a station sends them to the runs it started, one
// process group each. When the first interruption has not been honoured a second after it
// arrived, a line on standard error says that another one stops the program at once.
#pragma once

#include <cstddef>
#include <string_view>

// Starts recording interruptions; those the program was started to ignore stay ignored.
void watch_for_interruptions();
// Whether an interruption has arrived since the watch began.
bool pending_interruption();
// The exit status a shell reports for a process that the pending interruption ends (on POSIX
// 128 plus the signal's number), for the run's record.
int interruption_status();
// Writes out what is left of the output, then ends the process as the interruption asks, so
// that the shell and scripts see it: by that signal, with its default action.
[[noreturn]] void end_by_interruption();

// The longest line kept for a second interruption, its line end included; a longer one is cut.
constexpr std::size_t KEPT_LINE_SIZE = 255;
// Keeps the line that a second interruption writes before it ends the process: the line that the
// run would print if it were interrupted now, so the caller keeps it up to date as the run's
// state changes. Empty: the process ends without a line. Safe against an interruption that
// arrives while it runs, on any thread: the line written is the last one kept whole.
void keep_line_for_second_interruption(std::string_view line);
