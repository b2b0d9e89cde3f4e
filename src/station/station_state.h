// What the station holds while it runs: a slot per port it serves, each with its latest unit, the
// Enter queue, the USB watch and the output's state. Shared by the station's own files only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "main/command_line.h"
#include "platform/format_check.h"
#include "platform/unit_process.h"
#include "station/enter_queue.h"
#include "station/port_state.h"
#include "station/station_limits.h"
#include "station/unit_dialogue.h"
#include "usb/port_name.h"
#include "usb/port_watch.h"

// How a unit ended, for the station's count and the exit status.
enum class unit_result {
    none,         // none ended yet at this port
    written,      // status 0: the whole image written (and its reboot confirmed, if asked)
    not_recorded, // status 3: written, but its record could not be appended: not a pass
    failed,       // any other end: a failed command, a module gone, a crash, ...
    interrupted,  // ended by the interruption the station sent it
};

// What the port last told in a plain line, so that each change is said once.
enum class port_told { nothing, serving, ready, away, take_away, held, not_served };

constexpr std::size_t RESULT_TEXT_SIZE = 128;

struct station_slot {
    bool in_use = false;
    bool named = false;         // named by --port: kept for the whole shift
    std::uint16_t revision = 0; // for a module that arrives in its loader; 0: none
    port_state state;
    port_name name{};
    // The latest unit at the port.
    int unit = 0; // the station's number for it; 0: none yet
    bool running = false;
    unit_process process;
    line_assembler output;
    line_assembler errors;
    unit_dialogue dialogue;
    int interrupts_sent = 0;
    long long started_ms = 0;
    long long ended_ms = 0;
    unit_result result = unit_result::none;
    std::array<char, RESULT_TEXT_SIZE> remark{}; // its last line that is no part of the dialogue
    std::array<char, RESULT_TEXT_SIZE> result_text{};
    port_told told = port_told::nothing;
};

struct station {
    const command_options& options;
    const char* program;
    utc_time start_time{};
    long long started_ms = 0;
    std::array<station_slot, MAX_STATION_PORTS> slots{};
    enter_queue queue{};
    port_watch watch{};
    bool input_ended = false;
    int stop_level = 0; // interruptions honoured: 1 no new units, 2 units interrupted, 3 at once
    int units_started = 0;
    int units_ended = 0;
    int written = 0;
    int failed = 0;
    int interrupted = 0;
    long long look_due_ms = -1; // a fresh look is due then; -1: none asked for
    long long next_sweep_ms = 0;
    std::optional<std::size_t> told_next{};          // the slot the last "next Enter" line named
    std::array<char, PORT_NAME_SIZE> last_refused{}; // a port refused for want of a slot
    // The terminal's rows.
    bool terminal = false;
    std::size_t width = 0;          // the terminal's columns at the last draw
    std::size_t rows_on_screen = 0; // lines of the rows drawn below the log, 0: none shown
    bool rows_changed = true;
    long long drawn_ms = 0;
};

// Whether the station takes no new unit now: stopping, or --units started.
bool takes_no_units(const station& s);

// station_output.cpp: every line the station prints, the rows at a terminal, the summary.
void say_line(station& s, const char* format, ...) PRINTF_FORMAT(2, 3);
void say_unit_line(station& s, const station_slot& slot, std::string_view line);
void draw_rows(station& s, long long now_ms, bool at_once);
void tell_port_changes(station& s);
void tell_next_enter(station& s);
void say_summary(station& s);

// station_units.cpp: the units' processes, their output and their end.
bool held_elsewhere(const station_slot& slot); // another copy holds the port's lock
void start_unit(station& s, std::size_t index, long long now_ms);
void read_unit(station& s, std::size_t index, bool errors);
bool reap_units(station& s, long long now_ms); // true while an ended unit is still to be reaped
void give_enters(station& s, int enters);
void end_all_input(station& s);
void honour_interruptions(station& s);

// Tokens of the wait: a unit's two streams by its slot, then the station's own sources.
constexpr std::uint32_t unit_token(std::size_t index, bool errors) {
    return static_cast<std::uint32_t>((2 * index) + (errors ? 1 : 0));
}
constexpr std::uint32_t KEYS_TOKEN = 0x10000;
constexpr std::uint32_t INTERRUPTIONS_TOKEN = 0x10001;
constexpr std::uint32_t USB_TOKEN = 0x10002;
