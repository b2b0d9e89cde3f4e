// The real platform helpers. Whatever records an interruption or changes the standard streams
// runs in a child process (gtest's death tests fork), so that the test process stays as it was.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/standard_streams.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Used between ^ and $ as the pattern for a child's standard error, so the line must stand there
// once and alone.
constexpr const char* OUTPUT_LOST = "kald12-update: the output could not be written\n";

// Feeds standard input from a pipe holding the given text; the writing end is closed behind it
// unless the pipe is to stay open, so that a read waits for more.
void feed_stdin(const std::string& text, bool keep_open = false) {
    // The text is written before anyone reads, so it has to fit the pipe's buffer; a longer one
    // would block here for good.
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // A pipe reports its end only when no writing end is left open. Kept open, it makes a reader
    // wait once the text is used up.
    if (!keep_open) {
        close(ends[1]);
    }
    ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    close(ends[0]);
}

// In a child: points standard output into a new pipe and returns the pipe's reading end.
int stdout_into_pipe() {
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0 || dup2(ends[1], STDOUT_FILENO) != STDOUT_FILENO) {
        // Status 2 tells a failed set-up apart from a failed check, which gives 1, and from a body
        // that returned, which gives 3.
        std::_Exit(2);
    }
    // Standard output is now the only writing end, so closing it lets a reader meet the end of the
    // pipe.
    close(ends[1]);
    return ends[0];
}

// Sends the signal from another thread after a while, as a Ctrl-C reaches a waiting program.
std::thread signal_later(int signal, milliseconds delay = milliseconds(50)) {
    // The signal goes to the process as a whole, so either thread may receive it. The delay gives
    // the caller time to be inside its wait. The caller must join the thread: destroying a
    // std::thread that was not joined ends the program.
    return std::thread([signal, delay] {
        std::this_thread::sleep_for(delay);
        kill(getpid(), signal);
    });
}

// Takes the signal on a thread of its own after a while, as libusb's event thread may take a
// Ctrl-C meant for the process while the program's own thread waits: the kernel hands a
// process's signal to any thread that does not block it.
std::thread signal_taken_by_another_thread(int signal, milliseconds delay = milliseconds(50)) {
    return std::thread([signal, delay] {
        std::this_thread::sleep_for(delay);
        pthread_kill(pthread_self(), signal);
    });
}

// A wait that an interruption cannot end would block the child for good: it is ended by the
// alarm's signal instead, which fails the test.
constexpr unsigned int HANG_LIMIT_S = 5;

[[noreturn]] void exit_with(bool fine) {
    // _Exit skips exit handlers and the flushing of stdio buffers, so the child leaves nothing
    // behind but its status.
    std::_Exit(fine ? 0 : 1);
}

// Runs a death test's body, which ends the child itself; a body that returns fails the test.
template <typename body_type>
void in_child(const body_type& body) {
    body();
    // Reached only when the body returns. 3 is none of the statuses expected here, so the death
    // test fails.
    std::_Exit(3);
}

TEST(console_wait, takes_one_character_per_wait_and_then_meets_the_end_of_input_each_time) {
    EXPECT_EXIT(in_child([&] {
                    feed_stdin("ab\n");
                    // A braced list is evaluated from left to right, so the five waits happen in
                    // the order written: 'a', 'b' and the newline are one key each, then the end
                    // of input is met twice.
                    const std::array<key_wait, 5> seen{wait_for_character(), wait_for_character(),
                                                       wait_for_character(), wait_for_character(),
                                                       wait_for_character()};
                    exit_with(seen == std::array<key_wait, 5>{key_wait::key, key_wait::key,
                                                              key_wait::key, key_wait::end_of_input,
                                                              key_wait::end_of_input});
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(console_wait, an_interruption_is_no_key_press_even_with_a_key_waiting) {
    EXPECT_EXIT(in_child([&] {
                    feed_stdin("\n\n");
                    watch_for_interruptions();
                    // Sent before the first wait, with two keys already in the pipe: the
                    // interruption has to win over input that is ready.
                    kill(getpid(), SIGINT);
                    const key_wait first = wait_for_character();
                    // The first wait must not use the interruption up; it stays pending for each
                    // later one.
                    const key_wait second = wait_for_character();
                    exit_with(first == key_wait::interrupted && second == key_wait::interrupted);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(console_wait, an_interruption_from_another_thread_ends_a_wait_with_no_input) {
    EXPECT_EXIT(in_child([&] {
                    feed_stdin("", true); // nothing comes, and the input does not end
                    watch_for_interruptions();
                    auto sender = signal_later(SIGTERM);
                    const key_wait seen = wait_for_character();
                    sender.join();
                    exit_with(seen == key_wait::interrupted);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(console_wait, an_interruption_that_another_thread_took_ends_a_wait_with_no_input) {
    EXPECT_EXIT(in_child([&] {
                    feed_stdin("", true); // nothing comes, and the input does not end
                    watch_for_interruptions();
                    alarm(HANG_LIMIT_S);
                    auto taker = signal_taken_by_another_thread(SIGINT);
                    const key_wait seen = wait_for_character();
                    taker.join();
                    exit_with(seen == key_wait::interrupted);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(pause, lasts_its_time_without_an_interruption) {
    const auto start = steady_clock::now();
    // True means that the full time passed. steady_clock is used since a change of the system time
    // cannot move it.
    EXPECT_TRUE(pause_ms(60));
    EXPECT_GE(steady_clock::now() - start, milliseconds(60));
}

TEST(pause, ends_early_when_interrupted_and_at_once_when_an_interruption_is_pending) {
    EXPECT_EXIT(in_child([&] {
                    watch_for_interruptions();
                    auto sender = signal_later(SIGHUP);
                    const auto start = steady_clock::now();
                    // The signal comes after about 50 ms, so a pause of 10 seconds that ends
                    // within 5 was clearly cut short, even on a slow machine.
                    const bool whole = pause_ms(10000);
                    sender.join();
                    const bool early = steady_clock::now() - start < milliseconds(5000);
                    // The interruption is still pending, so this pause must return at once. The
                    // time is still measured from the first start, so both pauses together stay
                    // below 5 seconds.
                    const bool again = pause_ms(10000);
                    exit_with(!whole && early && !again &&
                              steady_clock::now() - start < milliseconds(5000));
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(pause, ends_early_when_another_thread_took_the_interruption) {
    EXPECT_EXIT(in_child([&] {
                    watch_for_interruptions();
                    auto taker = signal_taken_by_another_thread(SIGTERM);
                    const auto start = steady_clock::now();
                    const bool whole = pause_ms(3000);
                    const bool early = steady_clock::now() - start < milliseconds(1500);
                    taker.join();
                    exit_with(!whole && early);
                }),
                ::testing::ExitedWithCode(0), "");
}

// The parameter is the signal number.
class ending_by : public ::testing::TestWithParam<int> {};

TEST_P(ending_by, the_signal_itself_with_its_default_action) {
    const int signal = GetParam();
    EXPECT_EXIT(in_child([&] {
                    watch_for_interruptions();
                    kill(getpid(), signal);
                    // Makes sure that the signal was recorded and did not already end the child.
                    // Without this check, a child killed by kill itself would pass as well.
                    if (!pending_interruption()) {
                        std::_Exit(1);
                    }
                    // Must not return: if it did, in_child would exit with 3. The parent has to
                    // see a death by the signal and not an ordinary exit status, which is how a
                    // shell learns that the program was interrupted.
                    end_by_interruption();
                }),
                ::testing::KilledBySignal(signal), "");
}

// strsignal gives "Interrupt", "Terminated" and "Hangup" with glibc in the C locale. GoogleTest
// accepts only letters, digits and underscores in these names, so a signal described in several
// words could not be added as it is.
INSTANTIATE_TEST_SUITE_P(interruptions, ending_by, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

TEST(interruption, a_signal_ignored_at_the_start_stays_ignored) {
    EXPECT_EXIT(in_child([&] {
                    // Has to come before watch_for_interruptions, which must leave a signal alone
                    // if it finds it ignored.
                    static_cast<void>(std::signal(SIGHUP, SIG_IGN)); // as nohup starts a program
                    watch_for_interruptions();
                    kill(getpid(), SIGHUP);
                    exit_with(!pending_interruption());
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(interruption, none_is_pending_before_one_arrives) {
    EXPECT_EXIT(in_child([&] {
                    watch_for_interruptions();
                    // Also checks that a pause lasts its time when signals are watched but none
                    // has come.
                    exit_with(!pending_interruption() && pause_ms(1));
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(console_output, a_print_is_in_the_pipe_when_the_call_returns) {
    EXPECT_EXIT(in_child([&] {
                    const int output = stdout_into_pipe();
                    // Text still held in a buffer would leave the pipe empty; the read then fails
                    // at once and does not hang the test.
                    fcntl(output, F_SETFL, O_NONBLOCK);
                    console_print("Version: frm:%d.%d\n", 1, 3);
                    console_print("*");
                    std::array<char, 64> got{};
                    // One read fetches both prints, 18 bytes in all. The star has no newline after
                    // it, so output that is flushed only at line ends would fail here.
                    const ssize_t size = read(output, got.data(), got.size());
                    exit_with(size > 0 && std::string(got.data(), static_cast<std::size_t>(size)) ==
                                              "Version: frm:1.3\n*");
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(console_output, a_text_longer_than_any_line_comes_out_whole) {
    EXPECT_EXIT(in_child([&] {
                    const int output = stdout_into_pipe();
                    // With "|end\n" this makes 3005 bytes. The marker after the long text shows
                    // that the end of the format is not cut off.
                    const std::string long_text(3000, 'x');
                    console_print("%s|end\n", long_text.c_str());
                    // Closes the last writing end; otherwise the loop below would wait for more
                    // after the last piece.
                    close(STDOUT_FILENO);
                    std::string got;
                    std::array<char, 512> piece{};
                    for (ssize_t size = 0; (size = read(output, piece.data(), piece.size())) > 0;) {
                        got.append(piece.data(), static_cast<std::size_t>(size));
                    }
                    exit_with(got == long_text + "|end\n");
                }),
                ::testing::ExitedWithCode(0), "");
}

// Output nobody can take: the run goes on, and standard error says so once at the end.
TEST(console_output, output_that_cannot_be_written_is_told_once_on_standard_error) {
    for (const bool reader_gone : {true, false}) {
        EXPECT_EXIT(in_child([&] {
                        // Called before standard output is replaced, since it deals with the
                        // streams that the program was started with.
                        prepare_standard_streams();
                        if (reader_gone) {
                            // The reading end is closed at once, so a print raises SIGPIPE, whose
                            // default action would kill the child. The expected status 0 requires
                            // that the run survives this.
                            close(stdout_into_pipe());
                        } else {
                            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
                            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
                        }
                        console_print("Found KALD12 (%d:%d)\n", 1, 5);
                        console_print("*");
                        finish_output();
                        // The second call must add nothing: the pattern allows the message only
                        // once.
                        finish_output();
                        std::_Exit(0);
                    }),
                    ::testing::ExitedWithCode(0), std::string("^") + OUTPUT_LOST + "$")
            << (reader_gone ? "a pipe without a reader" : "a full device");
    }
}

TEST(console_output, output_that_went_out_leaves_standard_error_empty) {
    EXPECT_EXIT(in_child([&] {
                    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
                    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
                    // The null device takes everything, so this print counts as delivered although
                    // nobody reads it.
                    console_print("Write complete. Reboot.\n");
                    finish_output();
                    std::_Exit(0);
                }),
                ::testing::ExitedWithCode(0), "^$");
}

TEST(console_output, an_interrupted_run_still_tells_of_output_that_was_lost) {
    EXPECT_EXIT(in_child([&] {
                    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg)
                    dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
                    watch_for_interruptions();
                    console_print("*");
                    kill(getpid(), SIGTERM);
                    // finish_output is not called here, so ending by the signal has to report the
                    // lost output itself, before the signal kills the process.
                    end_by_interruption();
                }),
                ::testing::KilledBySignal(SIGTERM), std::string("^") + OUTPUT_LOST + "$");
}

// Compares device numbers and not paths, since a descriptor has no path to ask for. st_rdev has a
// meaning only for device files, hence the check for a character device. A closed descriptor makes
// fstat fail and gives false.
bool is_null_device(int descriptor) {
    struct stat seen {};
    struct stat null_device {};
    return fstat(descriptor, &seen) == 0 && stat("/dev/null", &null_device) == 0 &&
           S_ISCHR(seen.st_mode) && seen.st_rdev == null_device.st_rdev;
}

TEST(standard_streams, closed_ones_are_opened_onto_the_null_device_open_ones_are_kept) {
    EXPECT_EXIT(in_child([&] {
                    feed_stdin("x"); // standard input stays a pipe
                    // In a program started like this, the next file opened would get number 1 or 2
                    // and receive whatever is printed.
                    close(STDOUT_FILENO);
                    close(STDERR_FILENO);
                    prepare_standard_streams();
                    // The next descriptor opened no longer takes a standard stream's number.
                    std::array<int, 2> ends{};
                    // A new descriptor gets the lowest free number, so a first pipe end above 2
                    // proves that 0, 1 and 2 are all in use.
                    const bool next_above = pipe(ends.data()) == 0 && ends[0] > STDERR_FILENO;
                    // Standard input is tested by use as well: its "x" can still be read, followed
                    // by the end, so the pipe was not replaced.
                    exit_with(!is_null_device(STDIN_FILENO) && is_null_device(STDOUT_FILENO) &&
                              is_null_device(STDERR_FILENO) && next_above &&
                              wait_for_character() == key_wait::key &&
                              wait_for_character() == key_wait::end_of_input);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(standard_streams, a_closed_standard_input_reads_as_its_end) {
    EXPECT_EXIT(in_child([&] {
                    close(STDIN_FILENO);
                    prepare_standard_streams();
                    // Reading the null device gives the end of input at once, where reading a
                    // closed descriptor would be an error.
                    exit_with(is_null_device(STDIN_FILENO) &&
                              wait_for_character() == key_wait::end_of_input);
                }),
                ::testing::ExitedWithCode(0), "");
}

} // namespace
