#include <ctime>

#include "platform/monotonic_clock.h"

namespace {

constexpr long long MILLISECONDS_PER_SECOND = 1000;
constexpr long long NANOSECONDS_PER_MILLISECOND = 1000000;

} // namespace

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<long long>(now.tv_sec) * MILLISECONDS_PER_SECOND) +
           (now.tv_nsec / NANOSECONDS_PER_MILLISECOND);
}
