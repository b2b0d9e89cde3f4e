// Interruptions of a run: Ctrl-C, a request to terminate, a hang-up of the terminal. One is
// only recorded when it arrives; the program acts on it at its next safe point (a wait, the
// pause, between two exchanges), and the waits and the pause end early while one is pending.
#pragma once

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
