// What the station reads of a unit: the unit is an ordinary run of the program, and its dialogue
// on standard output says where it stands. The station cuts the output into lines and progress
// marks, and follows the unit's phase from them: its three waits, its reset into the loader, its
// write and its reboot.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// One stream of a unit cut into pieces, as the bytes arrive in any chunks.
constexpr std::size_t UNIT_LINE_SIZE = 512; // longer than any line of the program
struct line_assembler {
    std::array<char, UNIT_LINE_SIZE> text{};
    std::size_t size = 0;
    bool marks_only = true;  // the line so far holds progress marks only (or nothing)
    bool line_taken = false; // the last piece was a line, whose text is still in text
};

enum class piece_kind {
    none, // the input is used up
    mark, // one progress mark ('*') at the start of a line: a block written
    line, // a whole line, without its line end, its marks included; or a part that filled the
          // buffer
};

struct unit_piece {
    piece_kind kind = piece_kind::none;
    std::string_view line; // line: valid until the next take_piece on the same assembler
};

// Takes bytes from the front of input until one piece is complete.
unit_piece take_piece(line_assembler& assembler, std::string_view& input);

// The text of a line that was left without its line end (a unit that ended mid-line); empty when
// none. The assembler is empty afterwards.
std::string_view take_rest(line_assembler& assembler);

// What a line of the dialogue tells.
enum class dialogue_line {
    found,          // "Found KALD12 (1:5)"
    application,    // a "Version:" line of the application firmware
    loader,         // a "Version:" line of the loader (frm:255.0)
    asks_reset,     // "Device is not in frmloader mode! Hold the display touched and press Enter"
    asks_write,     // "Ready to program! Press Enter to start"
    write_complete, // "Write complete. Reboot."
    stopped_unattended, // "Stopped: the module did not restart in its loader. ..."
    interrupted_before, // "Interrupted before the reset: ..."
    other,              // any other line: a failure, the marks of a write, ...
};

dialogue_line classify_line(std::string_view line);

// Where a unit stands, as its dialogue shows it.
enum class unit_phase {
    starting,      // the process runs; no module has answered yet
    application,   // the application firmware answered
    waiting_reset, // waits for the Enter that resets the module into its loader
    restarting,    // the module was told to restart in its loader and is away
    loader,        // the loader answered
    waiting_write, // waits for the Enter that starts the write
    writing,       // blocks are being written
    waiting_end,   // the image is written and the module told to reboot; waits for the last Enter
    rebooting,     // the last Enter is given; the module reboots (and is checked, if asked)
};

// The unit's view of its dialogue: its phase and the blocks written.
struct unit_dialogue {
    unit_phase phase = unit_phase::starting;
    int blocks = 0;
    bool written = false;     // "Write complete. Reboot." was said
    bool input_ended = false; // the station's input has ended: every wait goes on at once
};

// What one line, mark or Enter changed that the station must act on.
struct dialogue_change {
    bool waits = false; // the unit began to wait for an Enter
    bool restarting =
        false; // the module leaves for a restart: into its loader, or its new firmware
};

dialogue_change note_mark(unit_dialogue& dialogue);
dialogue_change note_line(unit_dialogue& dialogue, dialogue_line line);
// The Enter the unit waited for was given: it goes on.
dialogue_change note_enter(unit_dialogue& dialogue);
// The station's input ended: a unit that waits goes on at once, and every later wait too.
dialogue_change note_input_ended(unit_dialogue& dialogue);

// Whether the unit waits for an Enter now.
bool waits_for_enter(const unit_dialogue& dialogue);

// Whether the module may be away for a restart: told to restart and not known to be back.
bool may_be_restarting(const unit_dialogue& dialogue);
