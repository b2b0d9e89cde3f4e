// A small library that kald12-emu loads into each program in front of umockdev's preload, so
// that several programs can watch one testbed's uevents at once.
//
// umockdev's preload turns a program's uevent monitor (a netlink socket) into a Unix socket bound
// at UMOCKDEV_DIR/eventN, N being the socket's descriptor number, and removes whatever was bound
// there first. Two programs whose monitors get the same number (two copies of one program do)
// would take that name from each other: one would never hear of a module that came back, or fail
// to start its monitor at all. This library makes the number differ between programs: it has the
// monitor's socket made at a descriptor chosen by the process id, above any that a program opens
// at start, by holding the descriptors below it for the moment of the call.
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int FIRST_CHOSEN = 64; // above what a program opens before its monitor
constexpr int CHOICES = 512;     // programs whose process ids differ by less never meet
constexpr int MOST_HELD = 1024;  // never more than that many descriptors held

using socket_call = int (*)(int, int, int);

// Raw system calls: umockdev's preload watches the C library's descriptor calls.
int duplicate(int fd) {
    return static_cast<int>(::syscall(SYS_dup, fd));
}
void close_raw(int fd) {
    ::syscall(SYS_close, fd);
}

// Makes the next descriptor the process opens `chosen` or above; gives back how many it holds
// in held[], to be closed after.
int hold_below(int chosen, int* held) {
    const int anchor = static_cast<int>(::syscall(SYS_eventfd2, 0, EFD_CLOEXEC));
    if (anchor < 0) {
        return 0;
    }
    int count = 0;
    held[count++] = anchor;
    while (count < MOST_HELD) {
        const int next = duplicate(anchor);
        if (next < 0) {
            break;
        }
        held[count++] = next;
        if (next >= chosen - 1) {
            break;
        }
    }
    return count;
}

} // namespace

extern "C" int socket(int domain, int type, int protocol) {
    // Looked up on each call: a function-local static would need the C++ runtime's guard, and
    // this library goes into programs that carry no C++ runtime at all.
    const auto next_socket = reinterpret_cast<socket_call>(::dlsym(RTLD_NEXT, "socket"));
    if (next_socket == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    if (domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT ||
        std::getenv("UMOCKDEV_DIR") == nullptr) {
        return next_socket(domain, type, protocol);
    }
    static int held[MOST_HELD];
    const int chosen = FIRST_CHOSEN + static_cast<int>(::getpid() % CHOICES);
    const int count = hold_below(chosen, held);
    const int monitor = next_socket(domain, type, protocol);
    const int error = errno;
    for (int index = 0; index < count; ++index) {
        close_raw(held[index]);
    }
    errno = error;
    return monitor;
}
