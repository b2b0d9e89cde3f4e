#include <cstdio>
#include <string>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <gtest/gtest.h>

#include "platform/console.h"

namespace {

#ifdef _WIN32
// The Windows C runtime has the same pipe under another name, with a buffer size and a mode.
int pipe(int* ends) {
    constexpr unsigned int buffer_size = 4096;
    return _pipe(ends, buffer_size, _O_BINARY);
}
#endif

// Feeds standard input from a pipe holding the given text, closed behind it.
void feed_stdin(const std::string& text) {
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(ends[1]);
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    close(ends[0]);
    clearerr(stdin);
}

TEST(console_wait, takes_one_character_and_leaves_the_rest_of_the_line) {
    feed_stdin("ab\n");
    wait_for_character();
    EXPECT_EQ(std::getchar(), 'b');
    wait_for_character(); // the line end
    EXPECT_EQ(std::getchar(), EOF);
}

TEST(console_wait, returns_at_once_at_end_of_input) {
    feed_stdin("");
    wait_for_character();
    wait_for_character();
    wait_for_character();
    EXPECT_TRUE(std::feof(stdin));
}

} // namespace
