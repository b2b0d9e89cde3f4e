// The last line the program said, as the real console and standard error keep it for the run's
// record: whole lines only, on either stream, each stream's unfinished line its own, and a line
// too long to keep cut where everyone can see it.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/said_lines.h"
#include "platform/standard_error.h"

namespace {

class said_lines : public ::testing::Test {
  protected:
    void SetUp() override { forget_said_lines(); }
};

TEST_F(said_lines, is_the_last_whole_line_of_either_stream) {
    EXPECT_EQ(last_said_line(), "");
    console_print("Found KALD12 (%d:%d)\n", 1, 5);
    EXPECT_EQ(last_said_line(), "Found KALD12 (1:5)");
    console_print("**");
    console_print("*\nwrite error %d\n", -7);
    EXPECT_EQ(last_said_line(), "write error -7");
    console_print("Error in data ");
    EXPECT_EQ(last_said_line(), "write error -7") << "a line counts once it is ended";
    console_print("send command\n");
    EXPECT_EQ(last_said_line(), "Error in data send command");
    error_print("kald12-update: the module waits in its loader with %d of %d blocks written.\n", 3,
                40);
    EXPECT_EQ(last_said_line(),
              "kald12-update: the module waits in its loader with 3 of 40 blocks written.");
}

TEST_F(said_lines, an_unfinished_line_of_one_stream_takes_nothing_of_the_other) {
    console_print("***");
    error_print("kald12-update: %s\n", "a line of its own");
    EXPECT_EQ(last_said_line(), "kald12-update: a line of its own");
    console_print("read error %d\n", -7);
    EXPECT_EQ(last_said_line(), "***read error -7") << "the marks stay on the line they began";
}

// Lines longer than the memory, said through both streams and through the console's way for a
// text longer than its buffer: each keeps its beginning and ends with the cut mark.
TEST_F(said_lines, a_line_too_long_to_keep_is_cut_visibly) {
    const std::size_t room = SAID_LINE_SIZE - CUT_MARK.size();
    const std::string kept_whole(room, 'k');
    const std::string cut(room + 1, 'c');
    const std::string beyond_every_buffer(3 * SAID_LINE_SIZE, 'b');
    const std::string expected_cut = std::string(room, 'c') + std::string(CUT_MARK);
    const std::string expected_beyond = std::string(room, 'b') + std::string(CUT_MARK);

    error_print("%s\n", kept_whole.c_str());
    EXPECT_EQ(last_said_line(), kept_whole);
    error_print("%s\n", cut.c_str());
    EXPECT_EQ(last_said_line(), expected_cut);
    error_print("%s\n", beyond_every_buffer.c_str());
    EXPECT_EQ(last_said_line(), expected_beyond);

    console_print("%s\n", cut.c_str());
    EXPECT_EQ(last_said_line(), expected_cut);
    console_print("%s\n", beyond_every_buffer.c_str());
    EXPECT_EQ(last_said_line(), expected_beyond);
    console_print("Version: frm:%d.%d\n", 1, 3);
    EXPECT_EQ(last_said_line(), "Version: frm:1.3") << "the next line is whole again";
}

TEST_F(said_lines, a_long_text_without_a_line_end_leaves_its_line_open) {
    const std::string long_text(2 * SAID_LINE_SIZE, 'x');
    console_print("%s", long_text.c_str());
    EXPECT_EQ(last_said_line(), "");
    console_print(" and its end\n");
    EXPECT_EQ(last_said_line(),
              std::string(SAID_LINE_SIZE - CUT_MARK.size(), 'x') + std::string(CUT_MARK));
}

} // namespace
