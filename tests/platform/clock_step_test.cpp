// The program's pause and the deadline of its search on the real clock, while the wall clock is
// stepped (tests/platform/wall_clock_step.cpp, preloaded): both read the monotonic clock, so a
// step neither stretches the pause nor ends the search early. The scripted libusb of the unit
// tests has a clock of its own and cannot see this.
#include <chrono>
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/monotonic_clock.h"
#include "usb/module_discovery.h"

namespace {

using step_function = void (*)(long long, long long);

constexpr long long HOUR_MS = 3600LL * 1000;

void step_wall_clock(long long step_ms, long long after_ms) {
    const auto step =
        reinterpret_cast<step_function>(dlsym(RTLD_DEFAULT, "kald12_step_wall_clock"));
    ASSERT_NE(step, nullptr) << "the wall clock's stepper is not preloaded";
    step(step_ms, after_ms);
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Steps of the wall clock: back two seconds (a pause stretched by them shows, and ends), forward
// and back an hour.
constexpr long long BACK_2S = -2000;

class stepped_wall_clock : public ::testing::TestWithParam<long long> {};

// A pause on the wall clock would last the step longer when it goes back: the pause is only
// given the step that ends within the test's time.
TEST(stepped_wall_clock_pause, is_neither_stretched_nor_shortened) {
    constexpr int PAUSE_MS = 300;
    for (const long long step : {BACK_2S, HOUR_MS}) {
        const auto start = std::chrono::steady_clock::now();
        step_wall_clock(step, PAUSE_MS / 3);
        EXPECT_TRUE(pause_ms(PAUSE_MS));
        const long long took = elapsed_ms(start);
        EXPECT_GE(took, PAUSE_MS) << "step " << step;
        EXPECT_LT(took, PAUSE_MS + 700) << "stretched by the step " << step;
    }
}

TEST_P(stepped_wall_clock, leaves_the_search_its_whole_time) {
    const long long deadline = rediscovery_deadline();
    step_wall_clock(GetParam(), 0);
    const long long left = deadline - monotonic_ms();
    EXPECT_GT(left, REDISCOVERY_TIMEOUT_MS - 1000) << "the search would end early";
    EXPECT_LE(left, REDISCOVERY_TIMEOUT_MS) << "the search would run long";
}

INSTANTIATE_TEST_SUITE_P(steps, stepped_wall_clock, ::testing::Values(BACK_2S, HOUR_MS, -HOUR_MS));

TEST(wall_clock_stepper, steps_the_wall_clock) {
    const auto wall_before = std::chrono::system_clock::now();
    step_wall_clock(HOUR_MS, 0);
    const auto wall_after = std::chrono::system_clock::now();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::minutes>(wall_after - wall_before).count(),
              59)
        << "the test would see no step";
    step_wall_clock(-HOUR_MS, 0);
    static_cast<void>(std::chrono::system_clock::now());
}

} // namespace
