// The pause on Windows: a wait on the interruption event with the time left as its time-out, so
// that an interruption ends the pause at once.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/interruption_wakeup_windows.h"
#include "platform/monotonic_clock.h"

bool pause_ms(int milliseconds) {
    if (pending_interruption()) {
        return false;
    }
    const long long until = monotonic_ms() + milliseconds;
    while (!pending_interruption()) {
        const long long now = monotonic_ms();
        if (now >= until) {
            return true;
        }
        const auto left = static_cast<DWORD>(until - now);
        HANDLE wakeup = interruption_wakeup_event();
        if (wakeup == nullptr) {
            Sleep(left);
        } else {
            WaitForSingleObject(wakeup, left);
        }
    }
    return false;
}
