// A preloaded stand-in for clock_gettime that steps the wall clock (CLOCK_REALTIME and its
// coarse form) as an ARM board without a real-time clock steps it at boot, once NTP or the
// saved time comes in. The test arms a step through kald12_step_wall_clock; every other clock
// reads as it is.
#include <atomic>
#include <ctime>
#include <dlfcn.h>

namespace {

using clock_gettime_function = int (*)(clockid_t, timespec*);

constexpr long long NANOSECONDS_PER_MILLISECOND = 1000000;
constexpr long long NANOSECONDS_PER_SECOND = 1000000000;

std::atomic<long long> offset_ns{0};       // added to the wall clock from the step on
std::atomic<long long> pending_step_ns{0}; // the step still to come
std::atomic<long long> step_due_ns{0};     // when, on the monotonic clock

clock_gettime_function real_clock_gettime() {
    static const auto real =
        reinterpret_cast<clock_gettime_function>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}

long long nanoseconds(const timespec& time) {
    return (static_cast<long long>(time.tv_sec) * NANOSECONDS_PER_SECOND) + time.tv_nsec;
}

long long monotonic_ns() {
    timespec now{};
    real_clock_gettime()(CLOCK_MONOTONIC, &now);
    return nanoseconds(now);
}

} // namespace

extern "C" {

// Steps the wall clock by step_ms once after_ms have passed on the monotonic clock.
void kald12_step_wall_clock(long long step_ms, long long after_ms) {
    step_due_ns = monotonic_ns() + (after_ms * NANOSECONDS_PER_MILLISECOND);
    pending_step_ns = step_ms * NANOSECONDS_PER_MILLISECOND;
}

int clock_gettime(clockid_t clock, timespec* time) {
    const int result = real_clock_gettime()(clock, time);
    if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) {
        return result;
    }
    if (pending_step_ns.load() != 0 && monotonic_ns() >= step_due_ns.load()) {
        offset_ns += pending_step_ns.exchange(0);
    }
    const long long stepped = nanoseconds(*time) + offset_ns.load();
    time->tv_sec = static_cast<time_t>(stepped / NANOSECONDS_PER_SECOND);
    time->tv_nsec = static_cast<long>(stepped % NANOSECONDS_PER_SECOND);
    return result;
}

} // extern "C"
