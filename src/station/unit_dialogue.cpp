#include "station/unit_dialogue.h"

#include <span>

namespace {

// The module's own lines, byte for byte as the program prints them (src/update).
constexpr std::string_view FOUND = "Found KALD12 (";
constexpr std::string_view VERSION = "Version: frm:";
constexpr std::string_view LOADER_VERSION = "Version: frm:255.0,";
constexpr std::string_view ASKS_RESET =
    "Device is not in frmloader mode! Hold the display touched and press Enter";
constexpr std::string_view ASKS_WRITE = "Ready to program! Press Enter to start";
constexpr std::string_view WRITE_COMPLETE = "Write complete. Reboot.";
constexpr std::string_view STOPPED = "Stopped: the module did not restart in its loader.";
constexpr std::string_view INTERRUPTED_BEFORE = "Interrupted before the reset:";
constexpr char MARK = '*';

} // namespace

unit_piece take_piece(line_assembler& assembler, std::string_view& input) {
    if (assembler.line_taken) {
        assembler.size = 0;
        assembler.marks_only = true;
        assembler.line_taken = false;
    }
    const std::span text(assembler.text);
    while (!input.empty()) {
        const char c = input.front();
        input.remove_prefix(1);
        if (c == '\n') {
            assembler.line_taken = true;
            return {piece_kind::line, std::string_view(text.data(), assembler.size)};
        }
        text[assembler.size++] = c;
        if (assembler.size == text.size()) {
            assembler.line_taken = true; // a part as long as the buffer goes out as a line
            return {piece_kind::line, std::string_view(text.data(), assembler.size)};
        }
        if (c != MARK) {
            assembler.marks_only = false;
        } else if (assembler.marks_only) {
            return {piece_kind::mark, {}};
        }
    }
    return {};
}

std::string_view take_rest(line_assembler& assembler) {
    if (assembler.line_taken) {
        assembler.size = 0;
    }
    const std::string_view rest(assembler.text.data(), assembler.size);
    assembler.size = 0;
    assembler.marks_only = true;
    assembler.line_taken = true; // the text stays readable until the next take
    return rest;
}

dialogue_line classify_line(std::string_view line) {
    if (line.starts_with(FOUND)) {
        return dialogue_line::found;
    }
    if (line.starts_with(LOADER_VERSION)) {
        return dialogue_line::loader;
    }
    if (line.starts_with(VERSION)) {
        return dialogue_line::application;
    }
    if (line == ASKS_RESET) {
        return dialogue_line::asks_reset;
    }
    if (line == ASKS_WRITE) {
        return dialogue_line::asks_write;
    }
    if (line == WRITE_COMPLETE) {
        return dialogue_line::write_complete;
    }
    if (line.starts_with(STOPPED)) {
        return dialogue_line::stopped_unattended;
    }
    if (line.starts_with(INTERRUPTED_BEFORE)) {
        return dialogue_line::interrupted_before;
    }
    return dialogue_line::other;
}

namespace {

// The unit waits in this phase, or, with the station's input at its end, goes on at once.
dialogue_change begin_wait(unit_dialogue& dialogue, unit_phase wait) {
    dialogue.phase = wait;
    if (dialogue.input_ended) {
        return note_enter(dialogue);
    }
    return {true, false};
}

} // namespace

dialogue_change note_mark(unit_dialogue& dialogue) {
    dialogue.phase = unit_phase::writing;
    ++dialogue.blocks;
    return {};
}

dialogue_change note_line(unit_dialogue& dialogue, dialogue_line line) {
    switch (line) {
    case dialogue_line::found:
    case dialogue_line::interrupted_before:
    case dialogue_line::other:
        return {};
    case dialogue_line::application:
        // After the write the application's answer is the reboot check's: the module is back.
        if (!dialogue.written) {
            dialogue.phase = unit_phase::application;
        }
        return {};
    case dialogue_line::loader:
        dialogue.phase = unit_phase::loader;
        dialogue.blocks = 0; // every loader pass writes the image from its first block
        return {};
    case dialogue_line::asks_reset:
        return begin_wait(dialogue, unit_phase::waiting_reset);
    case dialogue_line::asks_write:
        return begin_wait(dialogue, unit_phase::waiting_write);
    case dialogue_line::write_complete: {
        dialogue.written = true;
        dialogue_change change = begin_wait(dialogue, unit_phase::waiting_end);
        change.restarting = true; // the reset into the new firmware follows the line at once
        return change;
    }
    case dialogue_line::stopped_unattended:
        dialogue.phase = unit_phase::application; // no reset was sent: it stays where it is
        return {};
    }
    return {};
}

dialogue_change note_enter(unit_dialogue& dialogue) {
    switch (dialogue.phase) {
    case unit_phase::waiting_reset:
        dialogue.phase = unit_phase::restarting;
        return {false, true};
    case unit_phase::waiting_write:
        dialogue.phase = unit_phase::writing;
        return {};
    case unit_phase::waiting_end:
        dialogue.phase = unit_phase::rebooting;
        return {};
    default:
        return {};
    }
}

dialogue_change note_input_ended(unit_dialogue& dialogue) {
    dialogue.input_ended = true;
    return note_enter(dialogue);
}

bool waits_for_enter(const unit_dialogue& dialogue) {
    return !dialogue.input_ended && (dialogue.phase == unit_phase::waiting_reset ||
                                     dialogue.phase == unit_phase::waiting_write ||
                                     dialogue.phase == unit_phase::waiting_end);
}

bool may_be_restarting(const unit_dialogue& dialogue) {
    return dialogue.phase == unit_phase::restarting || dialogue.phase == unit_phase::waiting_end ||
           dialogue.phase == unit_phase::rebooting;
}
