// The lock on Linux: a Unix socket bound at a name in the abstract namespace, "kald12-update/"
// followed by the port's name ("@kald12-update/1-2.3" as ss and /proc/net/unix show it). The
// system lets one socket at a time hold a name, for every process of the network namespace,
// whatever its user, its session, its mount namespace or the folders it may write; no file is
// made anywhere. The name is as long as its text, without a terminating zero, so that one
// port's name is never another's: "1-1" and "1-1.2" are two names.
// The socket is opened close-on-exec, so that no program the holder starts keeps it, and the
// system gives the name back when its only descriptor is closed: by release, or by the end of
// the process, also when it is killed. It is a stream socket that never listens: nobody can
// connect to it or send it anything.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/module_lock.h"

namespace {

constexpr std::string_view LOCK_NAME_PREFIX = "kald12-update/";
constexpr std::size_t PROBLEM_SIZE = 256;

std::array<char, PROBLEM_SIZE> problem{};

// Says why the lock cannot be taken: the name as ss shows it, and the reason.
lock_outcome unavailable_with(const char* port_name, const char* reason) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    const int wanted = std::snprintf(
        problem.data(), problem.size(), "the abstract socket @%.*s%s: %s",
        static_cast<int>(LOCK_NAME_PREFIX.size()), LOCK_NAME_PREFIX.data(), port_name, reason);
    // A reason longer than the room is cut short: the name and its beginning say enough.
    if (wanted < 0) {
        problem.front() = '\0';
    }
    return lock_outcome::unavailable;
}

} // namespace

lock_outcome take_module_lock(const char* port_name, module_lock& lock) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string_view port(port_name);
    // sun_path[0] stays zero: the name lies in the abstract namespace.
    const std::size_t name_length = 1 + LOCK_NAME_PREFIX.size() + port.size();
    if (name_length > sizeof address.sun_path) {
        return unavailable_with(port_name, "the port's name is too long");
    }
    const std::span<char> path(address.sun_path);
    std::ranges::copy(LOCK_NAME_PREFIX, path.begin() + 1);
    std::ranges::copy(port,
                      path.begin() + 1 + static_cast<std::ptrdiff_t>(LOCK_NAME_PREFIX.size()));
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        return unavailable_with(port_name, std::strerror(errno)); // NOLINT(concurrency-mt-unsafe)
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_length);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bind(2) takes it so
    if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        close(socket_fd);
        if (error == EADDRINUSE) {
            return lock_outcome::busy; // another process holds the name
        }
        return unavailable_with(port_name, std::strerror(error)); // NOLINT(concurrency-mt-unsafe)
    }
    lock.handle = socket_fd;
    return lock_outcome::taken;
}

void release_module_lock(module_lock& lock) {
    if (lock.handle >= 0) {
        close(static_cast<int>(lock.handle)); // closing the only descriptor gives the name back
        lock.handle = -1;
    }
}

const char* lock_problem() {
    return problem.data();
}
