// The lock on Linux and other POSIX systems: flock on a file named by the port, in /run/lock
// (shared by every user of the host), or in the user's runtime directory where /run/lock
// cannot be written. The file is never removed: removing it could let two copies lock two
// different files of the same name.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/module_lock.h"

namespace {

constexpr std::size_t PATH_SIZE = 4096;
constexpr std::size_t PROBLEM_SIZE = PATH_SIZE + 128;
constexpr const char* HOST_LOCK_DIRECTORY = "/run/lock";
constexpr mode_t LOCK_FILE_MODE = 0644; // read access is enough for flock

std::array<char, PROBLEM_SIZE> problem{};

// Opens the lock file, creating it when it is not there yet. Opened without O_CREAT first:
// in a sticky directory the system may refuse O_CREAT on a file that another user made.
int open_lock_file(const char* path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes its mode so
        const int existing = open(path, flags);
        if (existing >= 0 || errno != ENOENT) {
            return existing;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        const int created = open(path, flags | O_CREAT | O_EXCL, LOCK_FILE_MODE);
        if (created >= 0 || errno != EEXIST) {
            return created;
        }
    }
    return -1;
}

// Says what went wrong with the lock file; the lock is unavailable.
lock_outcome unavailable_with(const char* path, int error) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,concurrency-mt-unsafe)
    static_cast<void>(
        std::snprintf(problem.data(), problem.size(), "%s: %s", path, std::strerror(error)));
    return lock_outcome::unavailable;
}

bool directory_writable(const char* directory) {
    return directory != nullptr && *directory != '\0' && access(directory, W_OK | X_OK) == 0;
}

} // namespace

lock_outcome take_module_lock(const char* port_name, module_lock& lock) {
    const char* directory = HOST_LOCK_DIRECTORY;
    if (!directory_writable(directory)) {
        directory = std::getenv("XDG_RUNTIME_DIR"); // NOLINT(concurrency-mt-unsafe): one thread
    }
    if (!directory_writable(directory)) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        static_cast<void>(
            std::snprintf(problem.data(), problem.size(),
                          "neither %s nor the runtime directory (XDG_RUNTIME_DIR) can be written",
                          HOST_LOCK_DIRECTORY));
        return lock_outcome::unavailable;
    }
    std::array<char, PATH_SIZE> path{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    static_cast<void>(
        std::snprintf(path.data(), path.size(), "%s/kald12-update-%s.lock", directory, port_name));
    const int file = open_lock_file(path.data());
    if (file < 0) {
        return unavailable_with(path.data(), errno);
    }
    int locked = 0;
    do {
        locked = flock(file, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int error = errno;
        close(file);
        return error == EWOULDBLOCK ? lock_outcome::busy : unavailable_with(path.data(), error);
    }
    lock.handle = file;
    return lock_outcome::taken;
}

void release_module_lock(module_lock& lock) {
    if (lock.handle >= 0) {
        close(static_cast<int>(lock.handle)); // closing the only descriptor drops the flock
        lock.handle = -1;
    }
}

const char* lock_problem() {
    return problem.data();
}
