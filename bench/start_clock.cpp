// kald12-start-clock PROBE FILE PROGRAM [ARGUMENTS...]: runs PROGRAM in its own place, with the
// first-request probe (PROBE, first_request_probe.cpp) loaded into it, and the clock read just
// before the program's exec. The probe writes into FILE the nanoseconds from that moment to the
// program's first USB transfer: its start-to-first-request time, loading of its libraries
// included. ./scripts/bench runs the program and the bare loop this way under the emulator.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <string>
#include <unistd.h>

int main(int argc, char* argv[]) {
    const std::span arguments(argv, static_cast<std::size_t>(argc));
    if (arguments.size() < 4) {
        std::fputs("usage: kald12-start-clock PROBE FILE PROGRAM [ARGUMENTS...]\n", stderr);
        return 2;
    }
    // The emulator's own preload stays first.
    const char* preload = std::getenv("LD_PRELOAD");
    std::string preloads = preload != nullptr && *preload != '\0' ? std::string(preload) + ":" : "";
    preloads += arguments[1];
    timespec now{};
    if (setenv("LD_PRELOAD", preloads.c_str(), 1) != 0 ||
        setenv("KALD12_FIRST_REQUEST_FILE", arguments[2], 1) != 0 ||
        clock_gettime(CLOCK_MONOTONIC, &now) != 0 ||
        setenv("KALD12_START_NS",
               std::to_string((static_cast<long long>(now.tv_sec) * 1'000'000'000LL) + now.tv_nsec)
                   .c_str(),
               1) != 0) {
        std::perror("kald12-start-clock");
        return 2;
    }
    execv(arguments[3], &arguments[3]);
    std::perror(arguments[3]);
    return 127;
}
