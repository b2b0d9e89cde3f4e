// Interruptions on POSIX: SIGINT, SIGTERM and SIGHUP. The handler only records the signal and
// writes one byte into a pipe, both async-signal-safe; the waits poll on the pipe, so that an
// interruption ends them whichever thread (the program's or one of libusb's) took the signal.
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"
#include "platform/standard_streams.h"

namespace {

constexpr std::array<int, 3> WATCHED_SIGNALS{SIGINT, SIGTERM, SIGHUP};
// The status a shell reports for a process that a signal ended.
constexpr int SIGNAL_STATUS_BASE = 128;

// Written by the handler, read by the program: the first interruption that arrived, 0 for none.
volatile std::sig_atomic_t recorded_signal = 0;
// How many arrived, counted by whichever thread takes each.
std::atomic<int> recorded_count{0};
static_assert(std::atomic<int>::is_always_lock_free, "safe in a signal handler");
// The ends of the wake-up pipe; the handler reads its end, so it is a sig_atomic_t too.
volatile std::sig_atomic_t wakeup_write_end = -1;
int wakeup_read_end = -1;

extern "C" void record_interruption(int signal) {
    const int saved_errno = errno;
    if (recorded_signal == 0) {
        recorded_signal = signal;
    }
    recorded_count.fetch_add(1);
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
    return recorded_count.load();
}

int recorded_interruption_signal() {
    return recorded_signal;
}

void end_by_interruption() {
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
