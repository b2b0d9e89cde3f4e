// The station's fixed sizes: it holds everything it serves in fixed arrays, no heap.
#pragma once

#include <cstddef>

// Ports served at once, each with its unit process, its row and its place in the Enter queue.
// A hub of 16 modules twice over; a port beyond it is not served (and the station says so).
constexpr std::size_t MAX_STATION_PORTS = 32;

// The largest --units: more than a shift of any line, and small enough for every counter.
constexpr int MAX_STATION_UNITS = 1000000;
