// The pause on POSIX: a poll on the interruption pipe with the time left as its time-out, so
// that an interruption ends the pause at once.
#include <ctime>
#include <poll.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"

namespace {

constexpr long MILLISECONDS_PER_SECOND = 1000;
constexpr long NANOSECONDS_PER_MILLISECOND = 1000000;

long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec * MILLISECONDS_PER_SECOND) + (now.tv_nsec / NANOSECONDS_PER_MILLISECOND);
}

} // namespace

bool pause_ms(int milliseconds) {
    const long until = now_ms() + milliseconds;
    while (!pending_interruption()) {
        const long left = until - now_ms();
        if (left <= 0) {
            return true;
        }
        pollfd wakeup{interruption_wakeup_descriptor(), POLLIN, 0};
        static_cast<void>(poll(&wakeup, 1, static_cast<int>(left)));
    }
    return false;
}
