// The station's units: each started as an ordinary run of the program at its port, its output
// read and said line by line with the port in front, its waits queued for the operator's Enters,
// and its end counted. A unit is never waited for: the station reads what the units say as it
// comes, and a unit that fails, hangs or crashes disturbs no other.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "main/driver.h"
#include "platform/module_lock.h"
#include "platform/station_wait.h"
#include "station/station_state.h"
#include "station/unit_command.h"

namespace {

constexpr std::size_t READ_SIZE = 4096;
constexpr char PROGRESS = '*';
constexpr int SIGNAL_STATUS_BASE = 128;

// The station's interruption for one unit: SIGINT, or whichever signal the station received.
void interrupt(station_slot& slot) {
    interrupt_unit(slot.process);
    ++slot.interrupts_sent;
}

// A unit that waits at its first prompt, before its reset: the module runs its firmware as
// before, and a stopping station interrupts it rather than reset its module.
bool waits_before_reset(const station_slot& slot) {
    return slot.running && slot.dialogue.phase == unit_phase::waiting_reset &&
           !slot.dialogue.input_ended;
}

void apply_change(station& s, std::size_t index, dialogue_change change) {
    station_slot& slot = s.slots[index];
    if (change.restarting) {
        note_module_restarting(slot.state);
    }
    if (change.waits) {
        if (s.stop_level > 0 && waits_before_reset(slot)) {
            interrupt(slot);
        } else {
            start_waiting(s.queue, index);
        }
    }
    s.rows_changed = true;
}

void copy_text(std::array<char, RESULT_TEXT_SIZE>& to, std::string_view text) {
    const std::size_t size = std::min(text.size(), to.size() - 1);
    std::ranges::copy(text.substr(0, size), to.begin());
    to[size] = '\0';
}

// A whole line of the unit: said with its port, and followed for the unit's phase.
void take_line(station& s, std::size_t index, bool errors, std::string_view line) {
    station_slot& slot = s.slots[index];
    say_unit_line(s, slot, line);
    if (errors) {
        return;
    }
    const dialogue_line kind = classify_line(line);
    if (kind == dialogue_line::other || kind == dialogue_line::stopped_unattended ||
        kind == dialogue_line::interrupted_before) {
        // The marks of a write that a failure line ends are none of the failure.
        std::string_view remark = line;
        remark.remove_prefix(std::min(remark.find_first_not_of(PROGRESS), remark.size()));
        if (!remark.empty()) {
            copy_text(slot.remark, remark);
        }
    }
    apply_change(s, index, note_line(slot.dialogue, kind));
}

// The unit's result, and its words for the lines and the rows: printf-style, checked by the
// compiler.
void end_result(station_slot& slot, unit_result result, const char* format, ...)
    PRINTF_FORMAT(3, 4);
// NOLINTNEXTLINE(cert-dcl50-cpp)
void end_result(station_slot& slot, unit_result result, const char* format, ...) {
    slot.result = result;
    va_list arguments;
    va_start(arguments, format);
    // A remark longer than the room is cut short: the result's own words come first and stay.
    static_cast<void>(
        std::vsnprintf(slot.result_text.data(), slot.result_text.size(), format, arguments));
    va_end(arguments);
}

// The unit's end, its result set: counted, said, and its port told where its module is.
void count_end(station& s, std::size_t index, long long now_ms, bool confirmed) {
    station_slot& slot = s.slots[index];
    s.written += slot.result == unit_result::written ? 1 : 0;
    s.interrupted += slot.result == unit_result::interrupted ? 1 : 0;
    s.failed +=
        (slot.result == unit_result::failed || slot.result == unit_result::not_recorded) ? 1 : 0;
    ++s.units_ended;
    slot.running = false;
    slot.ended_ms = now_ms;
    note_unit_ended(slot.state, may_be_restarting(slot.dialogue), confirmed);
    s.look_due_ms = now_ms; // where its module is now decides the port
    say_line(s, "%s: unit %d ended: %s\n", slot.name.data(), slot.unit, slot.result_text.data());
}

void finish_unit(station& s, std::size_t index, const unit_end& end, long long now_ms) {
    station_slot& slot = s.slots[index];
    stop_waiting(s.queue, index);
    const char* remark = slot.remark.data();
    switch (end.kind) {
    case unit_end_kind::exited:
        if (end.status == EXIT_WRITTEN) {
            end_result(slot, unit_result::written, "written");
        } else if (end.status == EXIT_NOT_RECORDED) {
            end_result(slot, unit_result::not_recorded, "written, not recorded (status 3)");
        } else if (*remark != '\0') {
            end_result(slot, unit_result::failed, "failed: %s", remark);
        } else {
            end_result(slot, unit_result::failed, "failed (status %d)", end.status);
        }
        break;
    case unit_end_kind::interrupted:
        end_result(slot, unit_result::interrupted, "interrupted");
        break;
    case unit_end_kind::killed:
        end_result(slot, unit_result::failed, "failed: ended by signal %d",
                   end.status - SIGNAL_STATUS_BASE);
        break;
    }
    // With --check-reboot a written unit has seen its module answer from its new firmware.
    const bool confirmed = s.options.check_reboot && end.kind == unit_end_kind::exited &&
                           (end.status == EXIT_WRITTEN || end.status == EXIT_NOT_RECORDED);
    count_end(s, index, now_ms, confirmed);
}

} // namespace

bool held_elsewhere(const station_slot& slot) {
    // Taken and given back at once; a lock that cannot be taken at all is the unit's to say.
    module_lock probe;
    const lock_outcome outcome = take_module_lock(slot.name.data(), probe);
    release_module_lock(probe);
    return outcome == lock_outcome::busy;
}

void start_unit(station& s, std::size_t index, long long now_ms) {
    station_slot& slot = s.slots[index];
    // Another copy that holds the port serves it: the station keeps off until it is done.
    if (held_elsewhere(slot)) {
        note_held(slot.state, true);
        s.rows_changed = true;
        return;
    }
    const int number = ++s.units_started;
    unit_command command;
    const std::uint16_t revision = slot.revision != 0 ? slot.revision : s.options.station_revision;
    make_unit_command(s.program, s.options, slot.state.port, revision, number, s.start_time,
                      command);
    slot.unit = number;
    slot.running = true;
    slot.output = {};
    slot.errors = {};
    slot.dialogue = {};
    slot.dialogue.input_ended = s.input_ended;
    slot.interrupts_sent = 0;
    slot.started_ms = now_ms;
    slot.result = unit_result::none;
    slot.remark.front() = '\0';
    note_unit_started(slot.state);
    say_line(s, "%s: unit %d starts\n", slot.name.data(), number);
    if (!start_unit_process(unit_arguments(command), !s.input_ended, slot.process)) {
        say_line(s, "%s: unit %d could not be started: %s\n", slot.name.data(), number,
                 unit_process_problem());
        end_result(slot, unit_result::failed, "failed: could not be started");
        count_end(s, index, now_ms, false);
        return;
    }
    watch_descriptor(slot.process.output, unit_token(index, false));
    watch_descriptor(slot.process.errors, unit_token(index, true));
}

void read_unit(station& s, std::size_t index, bool errors) {
    station_slot& slot = s.slots[index];
    int& stream = errors ? slot.process.errors : slot.process.output;
    line_assembler& assembler = errors ? slot.errors : slot.output;
    std::array<char, READ_SIZE> buffer{};
    const long got = read_unit_stream(stream, buffer);
    if (got < 0) {
        return;
    }
    if (got == 0) {
        forget_descriptor(stream);
        close_unit_stream(stream);
        // A last line without its line end (a unit that crashed mid-line) is said all the same.
        if (const std::string_view rest = take_rest(assembler); !rest.empty()) {
            take_line(s, index, errors, rest);
        }
        return;
    }
    std::string_view input(buffer.data(), static_cast<std::size_t>(got));
    for (unit_piece piece = take_piece(assembler, input); piece.kind != piece_kind::none;
         piece = take_piece(assembler, input)) {
        if (piece.kind == piece_kind::mark) {
            if (!errors) {
                apply_change(s, index, note_mark(slot.dialogue));
            }
        } else {
            take_line(s, index, errors, piece.line);
        }
    }
}

bool reap_units(station& s, long long now_ms) {
    bool pending = false;
    for (std::size_t index = 0; index < s.slots.size(); ++index) {
        station_slot& slot = s.slots[index];
        if (!slot.in_use || !slot.running || slot.process.output >= 0 || slot.process.errors >= 0) {
            continue;
        }
        // Both streams ended: the process ends with them, or has.
        unit_end end;
        if (unit_has_ended(slot.process, end)) {
            finish_unit(s, index, end, now_ms);
        } else {
            pending = true;
        }
    }
    return pending;
}

void give_enters(station& s, int enters) {
    for (int enter = 0; enter < enters; ++enter) {
        const std::optional<std::size_t> next = take_next_for_enter(s.queue);
        if (!next) {
            return; // nobody waits: an Enter for no prompt is passed over
        }
        station_slot& slot = s.slots[*next];
        give_unit_enter(slot.process);
        apply_change(s, *next, note_enter(slot.dialogue));
    }
}

void end_all_input(station& s) {
    s.input_ended = true;
    s.queue = {};
    say_line(s, "station: end of input: every wait goes on at once\n");
    for (std::size_t index = 0; index < s.slots.size(); ++index) {
        station_slot& slot = s.slots[index];
        if (slot.in_use && slot.running) {
            end_unit_input(slot.process);
            // A unit interrupted at a wait ends there; it does not go on.
            if (slot.interrupts_sent == 0) {
                apply_change(s, index, note_input_ended(slot.dialogue));
            }
        }
    }
}

void honour_interruptions(station& s) {
    constexpr int LAST_LEVEL = 3;
    const int arrived = std::min(take_interruptions(), LAST_LEVEL);
    while (s.stop_level < arrived) {
        ++s.stop_level;
        if (s.stop_level == 1) {
            say_line(s, "station: stopping: no new units; each unit past its reset goes on to "
                        "its end, each that waits at its first prompt is interrupted (Ctrl-C "
                        "again interrupts every unit)\n");
        } else if (s.stop_level == 2) {
            say_line(s, "station: interrupting every unit (Ctrl-C again ends the station at "
                        "once)\n");
        } else {
            say_line(s, "station: ending at once\n");
        }
        for (std::size_t index = 0; index < s.slots.size(); ++index) {
            station_slot& slot = s.slots[index];
            if (!slot.in_use || !slot.running) {
                continue;
            }
            const bool interrupting = s.stop_level == LAST_LEVEL ||
                                      (s.stop_level == 2 && slot.interrupts_sent == 0) ||
                                      waits_before_reset(slot);
            if (interrupting) {
                stop_waiting(s.queue, index);
                interrupt(slot);
            }
        }
        s.rows_changed = true;
    }
}
