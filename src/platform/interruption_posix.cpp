// Interruptions on POSIX: SIGINT, SIGTERM and SIGHUP. The handler records the first signal,
// writes one byte into a pipe and sets an alarm a second ahead, all async-signal-safe; the waits
// poll on the pipe, so that an interruption ends them whichever thread (the program's or one of
// libusb's) took the signal. The alarm's handler says, if the program still runs, that another
// interruption stops it at once; the handler of that second one writes the kept line and ends
// the process by the first signal, with async-signal-safe calls only.
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"
#include "platform/kept_line.h"
#include "platform/standard_streams.h"

namespace {

constexpr std::array<int, 3> WATCHED_SIGNALS{SIGINT, SIGTERM, SIGHUP};
// The status a shell reports for a process that a signal ended.
constexpr int SIGNAL_STATUS_BASE = 128;

// How long the first interruption may take to be honoured before the program says that another
// one stops it at once.
constexpr unsigned int NOTICE_AFTER_SECONDS = 1;

// Written by the handler, read by the program: the first interruption that arrived, 0 for none.
volatile std::sig_atomic_t recorded_signal = 0;
// Interruptions that arrived, counted by whichever thread takes each: the second one ends it all,
// unless the process only counts them (the station, which decides what each one does).
std::atomic<int> arrivals{0};
volatile std::sig_atomic_t counting_only = 0;
static_assert(std::atomic<int>::is_always_lock_free, "safe in a signal handler");
// The ends of the wake-up pipe; the handler reads its end, so it is a sig_atomic_t too.
volatile std::sig_atomic_t wakeup_write_end = -1;
int wakeup_read_end = -1;

// write(2) all of it, as far as it goes: the last words of the process.
void write_out(int descriptor, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(descriptor, text, size);
        if (written <= 0 && errno != EINTR) {
            return;
        }
        if (written > 0) {
            text += written;
            size -= static_cast<std::size_t>(written);
        }
    }
}

// The end of the process at the second interruption, in its handler: the kept line, then the
// first signal's default action (its number as the status, should that not end the process).
[[noreturn]] void end_at_once(int signal) {
    std::array<char, KEPT_LINE_SIZE> line{};
    write_out(STDOUT_FILENO, line.data(), copy_kept_line(line));
    const int ending = recorded_signal != 0 ? static_cast<int>(recorded_signal) : signal;
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(ending, &default_action, nullptr);
    sigset_t only_this;
    sigemptyset(&only_this);
    sigaddset(&only_this, ending);
    sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
    static_cast<void>(raise(ending));
    _exit(SIGNAL_STATUS_BASE + ending);
}

extern "C" void tell_how_to_stop_at_once(int /*signal*/) {
    const int saved_errno = errno;
    write_out(STDERR_FILENO, SECOND_INTERRUPTION_NOTICE.data(), SECOND_INTERRUPTION_NOTICE.size());
    errno = saved_errno;
}

extern "C" void record_interruption(int signal) {
    const int saved_errno = errno;
    if (arrivals.fetch_add(1) > 0 && counting_only == 0) {
        end_at_once(signal);
    }
    if (recorded_signal == 0) {
        recorded_signal = signal;
    }
    if (counting_only == 0) {
        alarm(NOTICE_AFTER_SECONDS);
    }
    if (wakeup_write_end >= 0) {
        // A full pipe is readable already, which is all the waits need.
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(wakeup_write_end, &byte, 1);
    }
    errno = saved_errno;
}

bool ignored_at_start(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

void watch_for_interruptions() {
    std::array<int, 2> ends{-1, -1};
    if (pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeup_read_end = ends[0];
        wakeup_write_end = ends[1];
    }
    struct sigaction action {};
    action.sa_handler = record_interruption;
    sigemptyset(&action.sa_mask);
    for (const int signal : WATCHED_SIGNALS) {
        sigaddset(&action.sa_mask, signal);
    }
    // Interrupted system calls resume: libusb and the exchange in flight go on undisturbed,
    // and the waits learn of the interruption through the pipe instead.
    action.sa_flags = SA_RESTART;
    for (const int signal : WATCHED_SIGNALS) {
        // Started under nohup, or in the background of a shell without job control: a signal
        // ignored at the start stays ignored, as the one who started the program asked.
        if (!ignored_at_start(signal)) {
            sigaction(signal, &action, nullptr);
        }
    }
    struct sigaction notice {};
    notice.sa_handler = tell_how_to_stop_at_once;
    sigemptyset(&notice.sa_mask);
    notice.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &notice, nullptr);
}

bool pending_interruption() {
    return recorded_signal != 0;
}

int interruption_status() {
    return SIGNAL_STATUS_BASE + recorded_signal;
}

int interruption_wakeup_descriptor() {
    return wakeup_read_end;
}

int interruptions_recorded() {
    return arrivals.load();
}

void count_interruptions_only() {
    counting_only = 1;
}

int recorded_interruption_signal() {
    return recorded_signal;
}

void end_by_interruption() {
    alarm(0); // honoured: nothing left to tell
    finish_output();
    const int signal = recorded_signal;
    if (signal != 0) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigemptyset(&default_action.sa_mask);
        sigaction(signal, &default_action, nullptr);
        sigset_t only_this;
        sigemptyset(&only_this);
        sigaddset(&only_this, signal);
        sigprocmask(SIG_UNBLOCK, &only_this, nullptr);
        static_cast<void>(std::raise(signal));
    }
    std::_Exit(interruption_status()); // only should the default action not have ended it
}
