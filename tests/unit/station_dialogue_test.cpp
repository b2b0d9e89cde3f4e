// What the station reads of a unit's output: the pieces of its streams however the bytes are cut,
// the lines of the dialogue, and the unit's phase through its waits, its resets and its write,
// against the program's own console output.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/unit_dialogue.h"
#include "updater_fixture.h"

namespace {

using testing_support::bus_with;
using testing_support::operative_module;

// Every piece of the text as the assembler gives it, fed in chunks of the given size: "*" for a
// mark, the line for a line.
std::vector<std::string> pieces_of(const std::string& text, std::size_t chunk) {
    // The assembler lives across all the chunks, so a line cut by the end of one chunk is finished
    // by the next. A new assembler for each chunk would lose the beginning of such a line.
    line_assembler assembler;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
        std::string_view input = std::string_view(text).substr(at, chunk);
        // One chunk can complete several pieces or none, so take_piece is asked again, working
        // through input, until it reports none. Only then does the next chunk follow.
        for (unit_piece piece = take_piece(assembler, input); piece.kind != piece_kind::none;
             piece = take_piece(assembler, input)) {
            pieces.push_back(piece.kind == piece_kind::mark ? "*"
                                                            : "line " + std::string(piece.line));
        }
    }
    // Text after the last newline never comes out as a line piece. It is taken here once the input
    // is over, and an empty rest adds nothing to the list.
    if (const std::string_view rest = take_rest(assembler); !rest.empty()) {
        pieces.push_back("rest " + std::string(rest));
    }
    return pieces;
}

TEST(station_dialogue_pieces, are_the_same_however_the_bytes_arrive) {
    const std::string text = "Found KALD12 (1:5)\n***\nWrite complete. Reboot.\n**read error -4\n"
                             "a star * inside\n*last";
    // Stars that open a line give a mark each and also stay in the line's text: "***" is three
    // marks and then the line "***". The star in "a star * inside" follows other text and gives no
    // mark. "*last" has no newline, so it gives its mark and then a rest.
    const std::vector<std::string> expected{"line Found KALD12 (1:5)",
                                            "*",
                                            "*",
                                            "*",
                                            "line ***",
                                            "line Write complete. Reboot.",
                                            "*",
                                            "*",
                                            "line **read error -4",
                                            "line a star * inside",
                                            "*",
                                            "rest *last"};
    // The sizes run from single bytes, where every line is put together over many calls, to the
    // whole text at once, so a cut falls between any two neighbouring bytes in some round.
    for (std::size_t chunk = 1; chunk <= text.size(); ++chunk) {
        EXPECT_EQ(pieces_of(text, chunk), expected) << "in chunks of " << chunk;
    }
}

TEST(station_dialogue_pieces, cut_a_line_longer_than_the_buffer) {
    // A full buffer comes out as a line of its own, and the ten characters beyond it as the next
    // line, which the newline ends. Nothing is dropped and no rest is left.
    const std::string text = std::string(UNIT_LINE_SIZE + 10, 'x') + "\n";
    const auto pieces = pieces_of(text, 100);
    // A wrong count stops the test here, because the checks below index both pieces.
    ASSERT_EQ(pieces.size(), 2U);
    EXPECT_EQ(pieces[0], "line " + std::string(UNIT_LINE_SIZE, 'x'));
    EXPECT_EQ(pieces[1], "line " + std::string(10, 'x'));
}

TEST(station_dialogue_lines, are_told_by_the_module_own_words) {
    // The write prompt has to match to its last character: with one space added at its end it is
    // an ordinary line. Of the version lines, frm:255.0 is the loader's, while 255.1 counts as an
    // application like 1.3.
    const std::vector<std::pair<const char*, dialogue_line>> lines{
        {"Found KALD12 (1:5)", dialogue_line::found},
        {"Version: frm:1.3, io:1.0 hw:1.1", dialogue_line::application},
        {"Version: frm:255.0, io:1.0 hw:1.2", dialogue_line::loader},
        {"Version: frm:255.1, io:1.0 hw:1.2", dialogue_line::application}, // refused later
        {"Device is not in frmloader mode! Hold the display touched and press Enter",
         dialogue_line::asks_reset},
        {"Ready to program! Press Enter to start", dialogue_line::asks_write},
        {"Write complete. Reboot.", dialogue_line::write_complete},
        {"Stopped: the module did not restart in its loader. Is the display held touched? No "
         "input is left to ask again.",
         dialogue_line::stopped_unattended},
        {"Interrupted before the reset: the module runs its firmware as before.",
         dialogue_line::interrupted_before},
        {"****************************************", dialogue_line::other},
        {"Ready to program! Press Enter to start ", dialogue_line::other},
        {"Error in data send command", dialogue_line::other},
    };
    for (const auto& [line, kind] : lines) {
        EXPECT_EQ(classify_line(line), kind) << line;
    }
}

// A unit's output fed to its dialogue, with the station's Enters where the unit waits.
struct followed {
    // The first entry is the phase after the first piece; pieces that leave the phase as it was
    // add nothing.
    std::vector<unit_phase> phases; // after each change of phase
    int waits = 0;
    // Counts the restarts reported by a piece and those reported by an Enter together, since a
    // unit with its input ended restarts without any Enter.
    int restarts = 0;
    unit_dialogue dialogue;
};

followed follow(const std::string& output, bool input_ended) {
    followed f;
    // Set before the first piece is fed, since it decides at each prompt whether the unit waits or
    // goes on by itself.
    f.dialogue.input_ended = input_ended;
    line_assembler assembler;
    std::string_view input = output;
    // The argument of note is worked out before its body runs, so f.dialogue already holds the
    // phase that the piece led to.
    const auto note = [&f](dialogue_change change) {
        f.waits += change.waits ? 1 : 0;
        f.restarts += change.restarting ? 1 : 0;
        // The test for an empty list has to come first: back() of an empty vector is undefined.
        if (f.phases.empty() || f.phases.back() != f.dialogue.phase) {
            f.phases.push_back(f.dialogue.phase);
        }
        // The waiting phase is already listed by now, and the Enter then adds the phase it leads
        // to, so a wait shows as a pair such as waiting_reset, restarting.
        if (change.waits) {
            // The operator's Enter, at once.
            f.restarts += note_enter(f.dialogue).restarting ? 1 : 0;
            f.phases.push_back(f.dialogue.phase);
        }
    };
    // The whole output is one chunk here. The rest is not taken, so a last line without its
    // newline would not reach the dialogue.
    for (unit_piece piece = take_piece(assembler, input); piece.kind != piece_kind::none;
         piece = take_piece(assembler, input)) {
        note(piece.kind == piece_kind::mark ? note_mark(f.dialogue)
                                            : note_line(f.dialogue, classify_line(piece.line)));
    }
    return f;
}

class station_reads_the_program : public testing_support::whole_run_test {};

using enum unit_phase;

// The program's own console output of a whole update, read as the station reads a unit's:
// three waits, two restarts (into the loader, into the new firmware), forty blocks.
TEST_F(station_reads_the_program, through_a_whole_update_with_an_operator) {
    ASSERT_EQ(run_program(bus_with({operative_module()})), 0);
    const followed f = follow(fake_usb::console(), false);
    EXPECT_EQ(f.waits, 3);
    EXPECT_EQ(f.restarts, 2);
    EXPECT_EQ(f.dialogue.blocks, 40);
    EXPECT_TRUE(f.dialogue.written);
    // Each of the three waits is followed by the phase that its Enter starts: restarting, writing
    // and rebooting.
    EXPECT_EQ(f.phases,
              (std::vector<unit_phase>{starting, application, waiting_reset, restarting, loader,
                                       waiting_write, writing, waiting_end, rebooting}));
    EXPECT_TRUE(may_be_restarting(f.dialogue));
}

TEST_F(station_reads_the_program, through_a_whole_update_at_the_end_of_input) {
    fake_usb::bus_script script = bus_with({operative_module()});
    script.input_at_end = true;
    ASSERT_EQ(run_program(script), 0);
    // The dialogue has to be told what the script told the run, that input is at its end. The
    // three waiting phases then drop out, six of the nine phases remain, and both restarts are
    // reported by the pieces themselves.
    const followed f = follow(fake_usb::console(), true);
    EXPECT_EQ(f.waits, 0);
    EXPECT_EQ(f.restarts, 2);
    EXPECT_EQ(f.dialogue.blocks, 40);
    EXPECT_EQ(f.phases, (std::vector<unit_phase>{starting, application, restarting, loader, writing,
                                                 rebooting}));
}

TEST(station_dialogue_phases, a_module_not_held_touched_stays_in_its_application) {
    unit_dialogue dialogue;
    dialogue.input_ended = true;
    note_line(dialogue, dialogue_line::application);
    // With the input ended, the prompt itself starts the restart, as no Enter will come.
    EXPECT_TRUE(note_line(dialogue, dialogue_line::asks_reset).restarting);
    EXPECT_TRUE(may_be_restarting(dialogue));
    note_line(dialogue, dialogue_line::application); // back from the reset, not in its loader
    note_line(dialogue, dialogue_line::stopped_unattended);
    EXPECT_EQ(dialogue.phase, application);
    EXPECT_FALSE(may_be_restarting(dialogue));
}

TEST(station_dialogue_phases, the_end_of_input_lets_a_waiting_unit_go_on) {
    unit_dialogue dialogue;
    EXPECT_TRUE(note_line(dialogue, dialogue_line::asks_write).waits);
    EXPECT_TRUE(waits_for_enter(dialogue));
    // Does for the unit already waiting what an Enter would have done: it leaves its wait for the
    // write.
    note_input_ended(dialogue);
    EXPECT_EQ(dialogue.phase, writing);
    EXPECT_FALSE(waits_for_enter(dialogue));
    EXPECT_FALSE(note_line(dialogue, dialogue_line::asks_reset).waits) << "and every later wait";
}

TEST(station_dialogue_phases, a_loader_pass_counts_its_blocks_afresh) {
    unit_dialogue dialogue;
    note_line(dialogue, dialogue_line::loader);
    note_mark(dialogue);
    note_mark(dialogue);
    EXPECT_EQ(dialogue.blocks, 2);
    // A second version line of the loader begins a new pass, so the two marks counted before it no
    // longer stand for blocks written.
    note_line(dialogue, dialogue_line::loader);
    EXPECT_EQ(dialogue.blocks, 0);
    EXPECT_FALSE(may_be_restarting(dialogue));
}

TEST(station_dialogue_phases, the_reboot_check_answer_keeps_it_rebooting) {
    unit_dialogue dialogue;
    dialogue.input_ended = true;
    note_line(dialogue, dialogue_line::loader);
    EXPECT_TRUE(note_line(dialogue, dialogue_line::write_complete).restarting);
    // The same line that takes a unit from restarting back to application changes nothing after a
    // complete write: the phase stays rebooting.
    note_line(dialogue, dialogue_line::application);
    EXPECT_EQ(dialogue.phase, rebooting);
}

} // namespace
