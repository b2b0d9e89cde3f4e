// Everything the station prints. Written to a pipe or a file: one plain line per event, each
// with its port in front, never redrawn, so that a log reads from top to bottom and `grep 1-3`
// gives one unit's story. At a terminal: the same lines scroll above the rows, one live row per
// port redrawn in place below them, with the totals and where the next Enter goes.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "platform/console.h"
#include "platform/monotonic_clock.h"
#include "platform/station_terminal.h"
#include "station/station_rows.h"
#include "station/station_state.h"

namespace {

constexpr std::size_t LINE_SIZE = 1024;
// The rows block: a header, a row per port, the totals and the next Enter's line.
constexpr std::size_t ROWS_LINES = MAX_STATION_PORTS + 3;
constexpr std::size_t ROWS_BLOCK_SIZE = (ROWS_LINES * (ROW_SIZE + 1)) + 32;
constexpr long long REDRAW_INTERVAL_MS = 100; // the rows at most this often while they change
constexpr long long CLOCK_TICK_MS = 1000;     // and once a second for the times
constexpr long long MS_PER_SECOND = 1000;
constexpr std::size_t SHORTEST_PORT_COLUMN = 5;
// "\r\x1b[NA\x1b[J" (back N rows, the screen below them erased): at most 27 characters for any
// count of rows N, and the null.
constexpr std::size_t ERASE_SIZE = 32;

// Takes the rows off the screen, so that lines can go where they stood.
void erase_rows(station& s) {
    if (s.rows_on_screen == 0) {
        return;
    }
    std::array<char, ERASE_SIZE> erase{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
    const int length =
        std::snprintf(erase.data(), erase.size(), "\r\x1b[%zuA\x1b[J", s.rows_on_screen);
    console_write({erase.data(), static_cast<std::size_t>(std::max(length, 0))});
    s.rows_on_screen = 0;
}

// The phase column of a port's row.
std::string_view phase_words(const station& s, const station_slot& slot) {
    if (slot.running) {
        switch (slot.dialogue.phase) {
        case unit_phase::starting:
            return "starting";
        case unit_phase::application:
            return "in application";
        case unit_phase::waiting_reset:
        case unit_phase::waiting_write:
        case unit_phase::waiting_end:
            return slot.dialogue.input_ended ? "going on" : "waiting for Enter";
        case unit_phase::restarting:
            return "restarting";
        case unit_phase::loader:
            return "in the loader";
        case unit_phase::writing:
            return "writing";
        case unit_phase::rebooting:
            return "rebooting";
        }
    }
    const port_state& state = slot.state;
    switch (state.phase) {
    case port_phase::held:
        return "held elsewhere";
    case port_phase::done:
        if (state.away) {
            return slot.dialogue.written ? "rebooting" : "restarting";
        }
        if (slot.result == unit_result::written) {
            return "done, take away";
        }
        return slot.result == unit_result::interrupted ? "interrupted" : "failed, take away";
    case port_phase::serving:
        return "starting";
    case port_phase::vacant:
        break;
    }
    if (!state.present) {
        return "no module";
    }
    return takes_no_units(s) ? "not served" : "found";
}

// The result column: what a waiting unit's Enter does, or how the latest unit ended.
std::string_view result_words(const station_slot& slot) {
    if (slot.running) {
        if (slot.dialogue.input_ended) {
            return {};
        }
        switch (slot.dialogue.phase) {
        case unit_phase::waiting_reset:
            return "hold the display touched, Enter";
        case unit_phase::waiting_write:
            return "Enter starts the write";
        case unit_phase::waiting_end:
            return "Enter ends the unit";
        default:
            return {};
        }
    }
    if (slot.result == unit_result::failed && slot.remark.front() != '\0') {
        return slot.remark.data(); // the phase says it failed; the row says how
    }
    return slot.result == unit_result::none ? std::string_view{}
                                            : std::string_view(slot.result_text.data());
}

long long unit_seconds(const station_slot& slot, long long now_ms) {
    if (slot.unit == 0) {
        return -1;
    }
    const long long end = slot.running ? now_ms : slot.ended_ms;
    return (end - slot.started_ms) / MS_PER_SECOND;
}

// The in-use slots in the order of their ports.
std::size_t slots_by_port(const station& s, std::array<std::size_t, MAX_STATION_PORTS>& order) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < s.slots.size(); ++index) {
        if (s.slots[index].in_use) {
            order[count++] = index;
        }
    }
    const auto used = std::span(order).first(count);
    std::ranges::sort(used, [&s](std::size_t a, std::size_t b) {
        return port_before(s.slots[a].state.port, s.slots[b].state.port);
    });
    return count;
}

// The line below the totals: where the next Enter goes, or why none is asked for.
std::string_view status_words(const station& s, std::array<char, ROW_SIZE>& text) {
    if (s.stop_level > 0) {
        return "  stopping: no new units; Ctrl-C again interrupts every unit";
    }
    if (s.input_ended) {
        return "  no input: every wait goes on at once";
    }
    const auto next = next_for_enter(s.queue);
    if (!next) {
        return "  next Enter: no unit waits";
    }
    const station_slot& slot = s.slots[*next];
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
    const int length = std::snprintf(text.data(), text.size(), "  next Enter: %s (%s)",
                                     slot.name.data(), result_words(slot).data());
    return {text.data(), static_cast<std::size_t>(std::clamp(length, 0, int{ROW_SIZE} - 1))};
}

// Appends a line, its end included, to the block.
void add_line(std::array<char, ROWS_BLOCK_SIZE>& block, std::size_t& used, std::string_view line) {
    const std::size_t room = block.size() - used;
    if (line.size() + 1 > room) {
        return;
    }
    std::ranges::copy(line, block.begin() + static_cast<std::ptrdiff_t>(used));
    used += line.size();
    block[used++] = '\n';
}

} // namespace

bool takes_no_units(const station& s) {
    return s.stop_level > 0 || (s.options.units > 0 && s.units_started >= s.options.units);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style, checked by the compiler
void say_line(station& s, const char* format, ...) {
    std::array<char, LINE_SIZE> line{};
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    if (length < 0) {
        return;
    }
    erase_rows(s);
    console_print("%s", line.data());
    s.rows_changed = true;
}

void say_unit_line(station& s, const station_slot& slot, std::string_view line) {
    // The unit's own line as it is, its port in front: no format of the station's own.
    std::array<char, LINE_SIZE> text{};
    const std::string_view port = slot.name.data();
    const std::size_t kept = std::min(line.size(), text.size() - port.size() - 3);
    char* end = std::ranges::copy(port, text.data()).out;
    *end++ = ':';
    *end++ = ' ';
    end = std::ranges::copy(line.substr(0, kept), end).out;
    *end++ = '\n';
    erase_rows(s);
    console_write({text.data(), static_cast<std::size_t>(end - text.data())});
    s.rows_changed = true;
}

void draw_rows(station& s, long long now_ms, bool at_once) {
    if (!s.terminal) {
        return;
    }
    const long long since = now_ms - s.drawn_ms;
    const bool due = s.rows_on_screen == 0 || at_once || since >= CLOCK_TICK_MS ||
                     (s.rows_changed && since >= REDRAW_INTERVAL_MS);
    if (!due) {
        return;
    }
    // Read at every draw: an operator who widens or narrows the window gets rows that fit it.
    s.width = terminal_width();
    std::array<std::size_t, MAX_STATION_PORTS> order{};
    const std::size_t count = slots_by_port(s, order);
    std::size_t port_columns = SHORTEST_PORT_COLUMN;
    for (const std::size_t index : std::span(order).first(count)) {
        port_columns = std::max(port_columns, std::string_view(s.slots[index].name.data()).size());
    }
    std::array<char, ROWS_BLOCK_SIZE> block{};
    std::size_t used = 0;
    row_text text{};
    const auto next = next_for_enter(s.queue);
    add_line(block, used, format_rows_header(port_columns, s.width, text));
    for (const std::size_t index : std::span(order).first(count)) {
        const station_slot& slot = s.slots[index];
        const row_facts facts{slot.name.data(),
                              slot.unit,
                              phase_words(s, slot),
                              slot.unit > 0 ? slot.dialogue.blocks : 0,
                              unit_seconds(slot, now_ms),
                              result_words(slot),
                              next == index && !s.input_ended && s.stop_level == 0};
        add_line(block, used, format_port_row(facts, port_columns, s.width, text));
    }
    station_totals totals{s.written, s.failed, s.interrupted, 0};
    for (const station_slot& slot : s.slots) {
        totals.running += slot.in_use && slot.running ? 1 : 0;
    }
    add_line(block, used, format_totals(totals, now_ms - s.started_ms, s.width, text));
    std::array<char, ROW_SIZE> status{};
    add_line(block, used, fit_to_width(status_words(s, status), s.width, text));
    erase_rows(s);
    console_write({block.data(), used});
    s.rows_on_screen = count + 3;
    s.rows_changed = false;
    s.drawn_ms = now_ms;
}

namespace {

// What a port's state has to tell the operator; nothing while its unit runs or a look is due.
port_told port_condition(const station& s, const station_slot& slot) {
    const port_state& state = slot.state;
    switch (state.phase) {
    case port_phase::held:
        return port_told::held;
    case port_phase::done:
        if (state.unsettled) {
            return slot.told;
        }
        return state.away ? port_told::away : port_told::take_away;
    case port_phase::vacant:
        if (!state.present) {
            return port_told::ready;
        }
        return takes_no_units(s) ? port_told::not_served : port_told::nothing;
    case port_phase::serving:
        return port_told::serving;
    }
    return port_told::nothing;
}

} // namespace

void tell_port_changes(station& s) {
    for (station_slot& slot : s.slots) {
        if (!slot.in_use) {
            continue;
        }
        const port_told now = port_condition(s, slot);
        if (now == slot.told) {
            continue;
        }
        const port_told before = slot.told;
        slot.told = now;
        const char* name = slot.name.data();
        switch (now) {
        case port_told::held:
            say_line(s, "%s: held by another kald12-update: not served while it holds the port\n",
                     name);
            break;
        case port_told::away:
            say_line(s, "%s: waiting for the module to come back from its restart\n", name);
            break;
        case port_told::take_away:
            say_line(s,
                     "%s: take the module away; the next module plugged in here is the next unit\n",
                     name);
            break;
        case port_told::ready:
            // A port that had nothing to tell before (the station's start) has nothing new.
            if (before != port_told::nothing) {
                say_line(s, "%s: ready for the next module\n", name);
            }
            break;
        case port_told::not_served:
            say_line(s, "%s: a module here is not served: the station takes no new units\n", name);
            break;
        case port_told::serving: // its unit's lines say it all
        case port_told::nothing:
            break;
        }
    }
}

void tell_next_enter(station& s) {
    if (s.terminal || s.input_ended) {
        return;
    }
    const auto next = next_for_enter(s.queue);
    if (next && next != s.told_next) {
        say_line(s, "station: the next Enter goes to %s\n", s.slots[*next].name.data());
    }
    s.told_next = next;
}

void say_summary(station& s) {
    say_line(s, "station: ended after %d units: %d written, %d failed, %d interrupted\n",
             s.units_ended, s.written, s.failed, s.interrupted);
    std::array<std::size_t, MAX_STATION_PORTS> order{};
    const std::size_t count = slots_by_port(s, order);
    for (const std::size_t index : std::span(order).first(count)) {
        const station_slot& slot = s.slots[index];
        if (slot.unit == 0) {
            say_line(s, "station: %s: no unit\n", slot.name.data());
        } else if (slot.running) {
            say_line(s, "station: %s: unit %d: still running\n", slot.name.data(), slot.unit);
        } else {
            say_line(s, "station: %s: unit %d: %s\n", slot.name.data(), slot.unit,
                     slot.result_text.data());
        }
    }
}
