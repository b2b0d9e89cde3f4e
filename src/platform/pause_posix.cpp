// The pause on POSIX: a poll on the interruption pipe with the time left as its time-out, so
// that an interruption ends the pause at once.
#include <poll.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"
#include "platform/monotonic_clock.h"

bool pause_ms(int milliseconds) {
    // One millisecond more: the clock's milliseconds are whole ones, and the pause may start up
    // to one after the reading, so that without it the pause could end that much early.
    const long long until = monotonic_ms() + milliseconds + 1;
    while (!pending_interruption()) {
        const long long left = until - monotonic_ms();
        if (left <= 0) {
            return true;
        }
        pollfd wakeup{interruption_wakeup_descriptor(), POLLIN, 0};
        static_cast<void>(poll(&wakeup, 1, static_cast<int>(left)));
    }
    return false;
}
