// Takes the per-port lock of the port given and says how it went: "taken", "busy" or
// "unavailable: WHY". A probe that took it holds it until its standard input brings the line
// "release" or ends; it then gives it back, says "released", and exits once its input has ended.
// With "exec PROGRAM [ARGS...]" after the port, a probe that took the lock becomes PROGRAM
// instead, in the same process (POSIX only; elsewhere it says "exec: not on this system").
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "platform/module_lock.h"

namespace {

constexpr std::size_t LINE_SIZE = 64;

void become(char** argv) {
#ifndef _WIN32
    execv(argv[0], argv);
    std::printf("exec: %s\n", std::strerror(errno)); // NOLINT(concurrency-mt-unsafe)
#else
    static_cast<void>(argv);
    std::puts("exec: not on this system");
#endif
}

// A line of standard input, or its first LINE_SIZE - 1 characters; false at its end.
bool read_line(std::array<char, LINE_SIZE>& line) {
    return std::fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr;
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
    std::array<char, LINE_SIZE> line{};
    while (read_line(line) && std::strcmp(line.data(), "release\n") != 0) {
    }
    release_module_lock(lock);
    std::puts("released");
    static_cast<void>(std::fflush(stdout));
    while (read_line(line)) {
    }
    return 0;
}
