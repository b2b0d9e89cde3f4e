// Shared by this folder's POSIX implementation files only: the descriptor that becomes readable
// when an interruption arrives, so that a wait on input or a pause can poll on it. The
// program's other layers never see it.
#pragma once

// The read end of the wake-up pipe, or -1 before watch_for_interruptions(); poll() passes over
// a negative descriptor.
int interruption_wakeup_descriptor();

// How many interruptions have arrived since the watch began, and the signal of the first one (0:
// none): the station counts its interruptions and hands the first one's signal to its units.
int interruptions_recorded();
int recorded_interruption_signal();
// From now on interruptions are only counted: a second one does not end the process at once,
// nor is the operator told that it would.
void count_interruptions_only();
