// The pause on POSIX: a poll on the interruption pipe with the time left as its time-out, so
// that an interruption ends the pause at once.
#include <cstdint>
#include <ctime>
#include <poll.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"

namespace {

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1000000000;
constexpr std::int64_t NANOSECONDS_PER_MILLISECOND = 1000000;

// In 64 bits: a long of milliseconds since boot overflows after 24 days on 32-bit systems.
std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<std::int64_t>(now.tv_sec) * NANOSECONDS_PER_SECOND) + now.tv_nsec;
}

} // namespace

bool pause_ms(int milliseconds) {
    const std::int64_t until = now_ns() + (milliseconds * NANOSECONDS_PER_MILLISECOND);
    while (!pending_interruption()) {
        const std::int64_t left = until - now_ns();
        if (left <= 0) {
            return true;
        }
        // Rounded up to poll's whole milliseconds, so that the pause never ends early.
        const auto left_ms = static_cast<int>((left + NANOSECONDS_PER_MILLISECOND - 1) /
                                              NANOSECONDS_PER_MILLISECOND);
        pollfd wakeup{interruption_wakeup_descriptor(), POLLIN, 0};
        static_cast<void>(poll(&wakeup, 1, left_ms));
    }
    return false;
}
