// Takes the per-port lock of the port given and says how it went: "taken", "busy" or
// "unavailable: WHY". A probe that took it holds it until its standard input ends.
#include <cstdio>

#include "platform/module_lock.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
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
    while (std::getchar() != EOF) {
    }
    release_module_lock(lock);
    std::puts("released");
    return 0;
}
