/*
 * Breaks the system time down in UTC, to whole seconds.
 */
#include <ctime>

#include "platform/utc_clock.h"

utc_time utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm broken{};
    gmtime_r(&now, &broken);
    constexpr int YEAR_BASE = 1900;
    // tm counts years from 1900 and months from 0: 124 and 0 give 2024 and 1.
    return {broken.tm_year + YEAR_BASE,
            broken.tm_mon + 1,
            broken.tm_mday,
            broken.tm_hour,
            broken.tm_min,
            broken.tm_sec};
}
