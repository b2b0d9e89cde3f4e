// The station's terminal: whether its output is one (then it draws live rows, redrawn in place),
// how wide it is, and the operator's keys, each Enter one answer.
#pragma once

#include <cstddef>

// Whether standard output is a terminal.
bool output_is_terminal();
// The terminal's width in columns; 80 when it cannot be told.
std::size_t terminal_width();

// At a terminal, the keys typed are not shown while the station draws (an Enter shown would move
// the rows); shown again afterwards, also before the station ends by a signal.
void hide_typed_keys();
void show_typed_keys();

// What standard input held since the last look, without waiting.
struct station_keys {
    int enters = 0;     // line ends typed
    bool ended = false; // the input has ended (or cannot be read): nobody is there to answer
};
station_keys read_station_keys();
