// The operator's Enters: every wait of every unit takes one, and each Enter goes to the unit that
// has waited longest. The queue holds the ports (by their slot in the station) in the order their
// units began to wait.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "station/station_limits.h"

struct enter_queue {
    std::array<std::size_t, MAX_STATION_PORTS> slots{};
    std::size_t count = 0;
};

// The unit at the slot begins to wait; a slot already waiting keeps its place.
void start_waiting(enter_queue& queue, std::size_t slot);
// The unit at the slot no longer waits (it ended, or was given its Enter).
void stop_waiting(enter_queue& queue, std::size_t slot);
// The slot the next Enter goes to: the one that has waited longest; none when nobody waits.
std::optional<std::size_t> next_for_enter(const enter_queue& queue);
// Takes the next Enter's slot off the queue.
std::optional<std::size_t> take_next_for_enter(enter_queue& queue);
