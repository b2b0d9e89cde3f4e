/*
 * Builds the text of the station's live rows: column header, port rows, totals and status line.
 * Each of these is put together piece by piece by a row_builder in a row_text that the caller
 * owns, then cut to the terminal. The view returned points into that array, so it must be copied
 * or written out before the array is used for the next line. Nothing here prints or keeps state
 * between calls.
 */
#include "station/station_rows.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "platform/format_check.h"

namespace {

constexpr int BLOCK_COUNT = 40;
// A minimum, not a limit: a longer phase is not cut but pushes the rest of its row out of line
// with the header.
constexpr std::size_t PHASE_COLUMNS = 17; // "waiting for Enter"
constexpr std::size_t UNIT_COLUMNS = 5;   // "#9999"
constexpr long long SECONDS_PER_MINUTE = 60;
constexpr long long SECONDS_PER_HOUR = 3600;
constexpr long long MS_PER_SECOND = 1000;
constexpr long long MS_PER_HOUR = SECONDS_PER_HOUR * MS_PER_SECOND;
// Below this the rate of a few units says nothing yet.
constexpr long long SHORTEST_RATE_MS = SECONDS_PER_MINUTE * MS_PER_SECOND;

// Appends to a fixed text, dropping what does not fit.
struct row_builder {
    row_text& text;
    // Stays at most text.size() - 1, so the null always has a place.
    std::size_t used = 0;

    // NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the compiler
    void add(const char* format, ...) PRINTF_FORMAT(2, 3) {
        va_list arguments;
        va_start(arguments, format);
        const int wanted =
            std::vsnprintf(text.data() + used, text.size() - used, format, arguments);
        va_end(arguments);
        if (wanted > 0) {
            // vsnprintf returns the length it wanted, not what it stored. With 250 used and 20
            // wanted, only 5 fit, and used stops at 255; later calls then add nothing.
            used = std::min(used + static_cast<std::size_t>(wanted), text.size() - 1);
        }
    }
    void add_bar(int blocks, bool wide) {
        const int filled = std::clamp(blocks, 0, BLOCK_COUNT);
        const std::span line(text);
        const int cells = wide ? BLOCK_COUNT : BLOCK_COUNT / 2;
        // In the narrow bar a cell stands for two blocks. With 5 blocks written, cells 0 and 1 are
        // '#', cell 2 is '+' for the fifth, and the other 17 stay '.'.
        for (int cell = 0; cell < cells && used + 1 < text.size(); ++cell) {
            char c = '.';
            if (wide) {
                c = cell < filled ? '#' : '.';
            } else if ((2 * cell) + 2 <= filled) {
                c = '#';
            } else if ((2 * cell) + 1 == filled) {
                c = '+';
            }
            line[used++] = c;
        }
        line[used] = '\0';
    }
    // The text cut to the terminal, without the blanks at its end.
    [[nodiscard]] std::string_view cut_to(std::size_t width) const {
        // A width of 0 gives an empty line; without the test, width - 1 would wrap round to a huge
        // count.
        std::string_view line(text.data(), std::min(used, width > 0 ? width - 1 : 0));
        // For a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0: an empty
        // line.
        return line.substr(0, line.find_last_not_of(' ') + 1);
    }
};

} // namespace

// Negative times count as 0. 59 gives "0:59", 3725 gives "1:02:05".
std::string_view format_duration(long long seconds, duration_text& text) {
    const long long whole = std::max(seconds, 0LL);
    int length = 0;
    if (whole >= SECONDS_PER_HOUR) {
        length = std::snprintf(
            text.data(), text.size(), "%lld:%02lld:%02lld", whole / SECONDS_PER_HOUR,
            (whole % SECONDS_PER_HOUR) / SECONDS_PER_MINUTE, whole % SECONDS_PER_MINUTE);
    } else {
        length = std::snprintf(text.data(), text.size(), "%lld:%02lld", whole / SECONDS_PER_MINUTE,
                               whole % SECONDS_PER_MINUTE);
    }
    return {text.data(), static_cast<std::size_t>(std::clamp(length, 0, int{DURATION_SIZE} - 1))};
}

std::string_view format_port_row(const row_facts& facts, std::size_t port_columns,
                                 std::size_t width, row_text& text) {
    row_builder row{text};
    // The port is a view that need not end in a null, so its size goes along as the precision.
    row.add("%s %-*.*s ", facts.next_enter ? ">" : " ", static_cast<int>(port_columns),
            static_cast<int>(facts.port.size()), facts.port.data());
    if (facts.unit > 0) {
        std::array<char, UNIT_COLUMNS + 8> unit{};
        // Room for any int: the number is never cut.
        static_cast<void>(std::snprintf(unit.data(), unit.size(), "#%d", facts.unit));
        row.add("%-*s ", static_cast<int>(UNIT_COLUMNS), unit.data());
    } else {
        row.add("%-*s ", static_cast<int>(UNIT_COLUMNS), "");
    }
    row.add("%-*.*s ", static_cast<int>(PHASE_COLUMNS), static_cast<int>(facts.phase.size()),
            facts.phase.data());
    row.add_bar(facts.blocks, width >= WIDE_ROW_COLUMNS);
    if (facts.seconds >= 0) {
        duration_text duration{};
        const std::string_view time = format_duration(facts.seconds, duration);
        row.add(" %5.*s", static_cast<int>(time.size()), time.data());
    } else {
        // Blanks as wide as a short time keep the result in its column.
        row.add(" %5s", "");
    }
    if (!facts.result.empty()) {
        row.add("  %.*s", static_cast<int>(facts.result.size()), facts.result.data());
    }
    return row.cut_to(width);
}

std::string_view format_rows_header(std::size_t port_columns, std::size_t width, row_text& text) {
    row_builder row{text};
    // The same choice as in format_port_row; if the two differed, "time" and "result" would stand
    // off their columns.
    const int bar = width >= WIDE_ROW_COLUMNS ? BLOCK_COUNT : BLOCK_COUNT / 2;
    row.add("  %-*s %-*s %-*s %-*s %5s  %s", static_cast<int>(port_columns), "port",
            static_cast<int>(UNIT_COLUMNS), "unit", static_cast<int>(PHASE_COLUMNS), "phase", bar,
            "blocks", "time", "result");
    return row.cut_to(width);
}

long long units_per_hour(int written, long long elapsed_ms) {
    if (elapsed_ms < SHORTEST_RATE_MS) {
        return -1;
    }
    // Multiplied before dividing, so that the fraction is lost only at the end: 12 written in
    // 450000 ms give 96.
    return (static_cast<long long>(written) * MS_PER_HOUR) / elapsed_ms;
}

std::string_view format_totals(const station_totals& totals, long long elapsed_ms,
                               std::size_t width, row_text& text) {
    row_builder row{text};
    row.add("  written %d  failed %d  interrupted %d  running %d", totals.written, totals.failed,
            totals.interrupted, totals.running);
    const long long rate = units_per_hour(totals.written, elapsed_ms);
    if (rate >= 0) {
        row.add("  %lld per hour", rate);
    } else {
        row.add("  - per hour");
    }
    return row.cut_to(width);
}

// line must not lie in text itself, as it is formatted into it.
std::string_view fit_to_width(std::string_view line, std::size_t width, row_text& text) {
    row_builder row{text};
    row.add("%.*s", static_cast<int>(line.size()), line.data());
    return row.cut_to(width);
}
