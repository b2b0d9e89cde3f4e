// The station's rows at a terminal: one per port, redrawn in place, and the totals below them.
// Pure text: the station decides what each row shows, this decides how it looks.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Longer than any terminal line the station draws; a row is cut to the terminal's width.
constexpr std::size_t ROW_SIZE = 256;
using row_text = std::array<char, ROW_SIZE>;

// A bar for the 40 blocks of the image: one character per block where the terminal has room
// (WIDE_ROW_COLUMNS), otherwise one per two blocks ('+' for the odd one).
constexpr std::size_t WIDE_ROW_COLUMNS = 120;

struct row_facts {
    std::string_view port;   // "1-3"
    int unit = 0;            // the station's number of its latest unit; 0: none yet
    std::string_view phase;  // "writing", "waiting for Enter", ...
    int blocks = 0;          // of the latest unit's write
    long long seconds = -1;  // the latest unit's time so far, or its whole time; -1: none
    std::string_view result; // the latest unit's result; empty while it runs
    bool next_enter = false; // the next Enter goes to this port's unit
};

// One row, at most width - 1 characters (a terminal wraps a line that fills its last column).
// The port column is port_columns wide, so that the rows line up.
std::string_view format_port_row(const row_facts& facts, std::size_t port_columns,
                                 std::size_t width, row_text& text);

// The line above the rows that names their columns.
std::string_view format_rows_header(std::size_t port_columns, std::size_t width, row_text& text);

struct station_totals {
    int written = 0;
    int failed = 0;
    int interrupted = 0;
    int running = 0;
};

// "written 12  failed 1  interrupted 0  running 3  96 per hour", at most width - 1 characters.
// The rate is of units written per hour of the station's time so far.
std::string_view format_totals(const station_totals& totals, long long elapsed_ms,
                               std::size_t width, row_text& text);

// A line of text cut to the terminal, as the rows are.
std::string_view fit_to_width(std::string_view line, std::size_t width, row_text& text);

// Room for an elapsed time of up to nine digits of hours ("999999999:59:59") and its null;
// a longer one is cut short.
constexpr std::size_t DURATION_SIZE = 16;
using duration_text = std::array<char, DURATION_SIZE>;

// Elapsed time as "m:ss", "h:mm:ss" from an hour on.
std::string_view format_duration(long long seconds, duration_text& text);

// Units written per hour, or -1 while the station has run too short a time to tell.
long long units_per_hour(int written, long long elapsed_ms);
