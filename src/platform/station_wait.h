// The station's one wait: for its units' output, the operator's keys, the hotplug events of the
// USB library, an interruption, or a time-out, whichever comes first. Watched descriptors are
// told apart by a token of the station's own. The wait's cost is the number of sources ready, not
// the number watched, so that a station serving many ports spends no more per event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Whether this system can run the station: its processes, pipes and wait.
bool station_supported();

// Makes the wait ready; false when the system refused (station_wait_problem() says why).
bool start_station_wait();
const char* station_wait_problem();
void stop_station_wait();

// Watches a descriptor (a pipe, a descriptor of the USB library's) for input, its end or an
// error, with the token that the wait reports for it; forgets it again.
void watch_descriptor(int descriptor, std::uint32_t token);
void forget_descriptor(int descriptor);
// Watches the station's standard input, and the interruptions.
// Watches the station's standard input; false for an input that cannot be watched (a plain file,
// the null device), whose reads never block. And the interruptions.
bool watch_standard_input(std::uint32_t token);
void forget_standard_input();
void watch_interruptions(std::uint32_t token);

// Waits up to timeout_ms (-1: without end) and fills ready with the tokens of the sources that
// have something; returns how many. 0: the time-out, or a signal cut the wait short.
std::size_t wait_for_station_events(std::span<std::uint32_t> ready, int timeout_ms);

// Takes what an interruption's wake-up left, so that the next wait waits again; returns how many
// interruptions arrived since the watch began.
int take_interruptions();
