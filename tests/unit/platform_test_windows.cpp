// The real platform helpers of the Windows build, under Wine. Whatever changes the standard
// streams or reads standard input runs in a child process (gtest's death tests start the test
// program again for it), so that the test process stays as it was.
#define WIN32_LEAN_AND_MEAN
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <string_view>
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/standard_streams.h"

namespace {

constexpr std::string_view OUTPUT_LOST = "kald12-update: the output could not be written\n";

// Ends the child process: status 0 when the condition held, else 1 with the reason shown.
void require(bool condition, const char* what) {
    if (!condition) {
        static_cast<void>(std::fprintf(stderr, "not so: %s\n", what));
        std::_Exit(1);
    }
}

// Gives the process a standard input that holds the text and then ends.
void feed_stdin(std::string_view text) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    require(CreatePipe(&read_end, &write_end, nullptr, 0) != 0, "a pipe");
    DWORD written = 0;
    require(WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) !=
                    0 &&
                written == text.size(),
            "the text in the pipe");
    CloseHandle(write_end);
    require(SetStdHandle(STD_INPUT_HANDLE, read_end) != 0, "the pipe as standard input");
}

// A C runtime pipe: [0] to read, [1] to write.
std::array<int, 2> runtime_pipe() {
    std::array<int, 2> ends{-1, -1};
    constexpr unsigned int PIPE_SIZE = 4096;
    require(_pipe(ends.data(), PIPE_SIZE, _O_BINARY) == 0, "a pipe");
    return ends;
}

std::string read_all(int descriptor) {
    std::string text;
    std::array<char, 256> buffer{};
    for (;;) {
        const int got = _read(descriptor, buffer.data(), static_cast<unsigned int>(buffer.size()));
        if (got <= 0) {
            return text;
        }
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

TEST(console_wait, takes_one_character_per_wait_a_windows_line_end_as_one) {
    EXPECT_EXIT(
        {
            feed_stdin("ab\r\n");
            require(wait_for_character() == key_wait::key, "a");
            require(wait_for_character() == key_wait::key, "b");
            require(wait_for_character() == key_wait::key, "the line end, CR LF, as one");
            require(wait_for_character() == key_wait::end_of_input, "then the end");
            require(wait_for_character() == key_wait::end_of_input, "the end stays");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(pause, lasts_its_time_without_an_interruption) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pause_ms(50));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(console_output, a_print_is_in_the_pipe_when_the_call_returns) {
    EXPECT_EXIT(
        {
            const auto ends = runtime_pipe();
            require(_dup2(ends[1], 1) == 0, "the pipe as standard output");
            _close(ends[1]);
            console_print("* %d\n", 1);
            _close(1); // the pipe's only writer: what was printed is all there is to read
            const std::string got = read_all(ends[0]);
            require(got == "* 1\r\n" || got == "* 1\n", "the print, whole, at once");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(console_output, output_that_cannot_be_written_is_told_once_on_standard_error) {
    EXPECT_EXIT(
        {
            const auto output = runtime_pipe();
            const auto error = runtime_pipe();
            _close(output[0]); // nobody reads the output
            require(_dup2(output[1], 1) == 0 && _dup2(error[1], 2) == 0, "the pipes");
            _close(output[1]);
            _close(error[1]);
            console_print("first\n");
            console_print("second\n");
            finish_output();
            _close(2);
            const std::string told = read_all(error[0]);
            require(told == OUTPUT_LOST || told == "kald12-update: the output could not be "
                                                   "written\r\n",
                    "the loss told once");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(standard_streams, a_closed_standard_input_is_opened_onto_the_null_device) {
    EXPECT_EXIT(
        {
            _close(0);
            SetStdHandle(STD_INPUT_HANDLE, nullptr);
            prepare_standard_streams();
            require(_get_osfhandle(0) >= 0, "standard input open again");
            require(wait_for_character() == key_wait::end_of_input, "read as its end");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
