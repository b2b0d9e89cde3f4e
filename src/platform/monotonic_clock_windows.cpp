#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/monotonic_clock.h"

// Milliseconds since Windows started, never going back; 64 bits do not wrap.
long long monotonic_ms() {
    return static_cast<long long>(GetTickCount64());
}
