// Takes the per-port lock of the port given and says how it went: "taken", "busy" or
// "unavailable: WHY". A probe that took it holds it until its standard input brings the line
// "release" or ends; it then gives it back, says "released", and exits once its input has ended.
// With "exec PROGRAM [ARGS...]" after the port, a probe that took the lock becomes PROGRAM
// instead, in the same process (POSIX only; elsewhere it says "exec: not on this system").
#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/module_lock.h"

namespace {

constexpr int LINE_SIZE = 64;

void become(char* argv[]) {
#ifndef _WIN32
    execv(argv[0], argv);
    std::printf("exec: %s\n", std::strerror(errno)); // NOLINT(concurrency-mt-unsafe)
#else
    static_cast<void>(argv);
    std::puts("exec: not on this system");
#endif
}

} // namespace

int main(int argc, char* argv[]) {
    const bool then_exec = argc > 3 && std::strcmp(argv[2], "exec") == 0;
    if (argc != 2 && !then_exec) {
        return 2;
    }
    module_lock lock;
    switch (take_module_lock(argv[1], lock)) {
    case lock_outcome::taken:
        std::puts("taken");
        break;
    case lock_outcome::busy:
        std::puts("busy");
        return 0;
    case lock_outcome::unavailable:
        std::printf("unavailable: %s\n", lock_problem());
        return 1;
    }
    static_cast<void>(std::fflush(stdout));
    if (then_exec) {
        become(&argv[3]); // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        return 1;
    }
    char line[LINE_SIZE]; // NOLINT(cppcoreguidelines-avoid-c-arrays)
    while (std::fgets(line, LINE_SIZE, stdin) != nullptr && std::strcmp(line, "release\n") != 0) {
    }
    release_module_lock(lock);
    std::puts("released");
    static_cast<void>(std::fflush(stdout));
    while (std::fgets(line, LINE_SIZE, stdin) != nullptr) {
    }
    return 0;
}
