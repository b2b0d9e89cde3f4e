// A small library that kald12-emu loads into each program in front of umockdev's preload, so
// that several programs can watch one testbed's uevents at once.
//
// umockdev's preload turns a program's uevent monitor (a netlink socket) into a Unix socket bound
// at UMOCKDEV_DIR/eventN, N being the socket's descriptor number, and removes whatever was bound
// there first. Two programs whose monitors get the same number (two copies of one program do)
// would take that name from each other: one would never hear of a module that came back, or fail
// to start its monitor at all. This library makes the number differ between programs: it has the
// monitor's socket made at a descriptor chosen by the process id, above any that a program opens
// at start, by holding the descriptors below it for the moment of the call. A descriptor that the
// program inherited can still stand at or just below that number and push the socket onto
// another program's; so each program claims the number it got, atomically, with a file
// UMOCKDEV_DIR/claim.eventN holding its process id, and one whose number another living program
// has claimed gives that socket up and tries the next number.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int FIRST_CHOSEN = 64; // above what a program opens before its monitor
constexpr int CHOICES = 512;     // programs whose process ids differ by less never meet
constexpr int MOST_HELD = 1024;  // never more than that many descriptors held
constexpr int MOST_TRIES = 64;   // numbers tried before the monitor takes what it got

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

// The process id written in the claim file at path; 0 when there is none yet (or no file).
long owner_of(const char* path) {
    const int file = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (file < 0) {
        return 0;
    }
    char text[24] = {};
    const auto got = ::syscall(SYS_read, file, text, sizeof text - 1);
    close_raw(file);
    return got > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// Claims the monitor number fd for this program, unless another program holds it: one that is
// running, or one that is writing its claim this moment. This program's claim from an earlier
// monitor is its own still; a claim of a program that has ended is taken over. Raw system
// calls, which the preload does not see.
bool claim(const char* testbed, int fd) {
    char path[4096];
    const int length = std::snprintf(path, sizeof path, "%s/claim.event%d", testbed, fd);
    if (length < 0 || length >= static_cast<int>(sizeof path)) {
        return true; // no claim can be made: the number as it came
    }
    const long self = ::getpid();
    for (int tries = 0; tries < 2; ++tries) {
        const int file = static_cast<int>(
            ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (file >= 0) {
            char text[24];
            const int digits = std::snprintf(text, sizeof text, "%ld", self);
            [[maybe_unused]] const auto written = ::syscall(SYS_write, file, text, digits);
            close_raw(file);
            return true;
        }
        if (errno != EEXIST) {
            return true;
        }
        const long owner = owner_of(path);
        if (owner == self) {
            return true;
        }
        if (owner == 0 || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
            return false;
        }
        ::syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    }
    return false;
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
    const char* testbed = std::getenv("UMOCKDEV_DIR");
    int chosen = FIRST_CHOSEN + static_cast<int>(::getpid() % CHOICES);
    for (int tries = 1;; ++tries) {
        const int count = hold_below(chosen, held);
        const int monitor = next_socket(domain, type, protocol);
        const int error = errno;
        for (int index = 0; index < count; ++index) {
            close_raw(held[index]);
        }
        if (monitor < 0 || tries == MOST_TRIES || claim(testbed, monitor)) {
            errno = error;
            return monitor;
        }
        // Closed through the preload, which forgets the socket; the name stays the other's.
        ::close(monitor);
        chosen = monitor + 1;
    }
}
