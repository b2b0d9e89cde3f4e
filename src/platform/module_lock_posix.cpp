// The lock on Linux and other POSIX systems: flock on a file named by the port, in the first of
// these places that can be used:
//   /run/lock, shared by every user of the host (and emptied at boot);
//   the user's runtime directory (XDG_RUNTIME_DIR), where /run/lock cannot be written;
//   /tmp, on a small system that has neither: POSIX gives every system one, and every process
//   of the host sees it, whoever runs it.
// The first usable place decides, also when its lock file then cannot be opened: a copy that
// went on to the next place could lock another file than a copy that stayed.
// The file is never removed: removing it could let two copies lock two different files of the
// same name. In a directory that others may write (/run/lock and /tmp are such), the file may
// have been made by anyone, so it is opened without following a link, without waiting on a
// fifo and without truncation, read-only, and used only if it is a plain file of one name; a
// file of another user is used as it is, since it may be another user's copy's lock.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/module_lock.h"

namespace {

constexpr std::size_t PATH_SIZE = 4096;
constexpr std::size_t PROBLEM_SIZE = PATH_SIZE + 128;
constexpr const char* HOST_LOCK_DIRECTORY = "/run/lock";
constexpr const char* SHARED_TEMPORARY_DIRECTORY = "/tmp";
constexpr mode_t LOCK_FILE_MODE = 0644; // read access is enough for flock

std::array<char, PROBLEM_SIZE> problem{};

// Opens the lock file, creating it when it is not there yet. Opened without O_CREAT first:
// in a sticky directory the system may refuse O_CREAT on a file that another user made.
int open_lock_file(const char* path) {
    // O_NONBLOCK: a fifo put in the file's place must not hold the program in open().
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes its mode so
        const int existing = open(path, flags);
        if (existing >= 0 || errno != ENOENT) {
            return existing;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        const int created = open(path, flags | O_CREAT | O_EXCL, LOCK_FILE_MODE);
        if (created >= 0) {
            // Whatever the umask took away: every other user's copy must be able to open it.
            static_cast<void>(fchmod(created, LOCK_FILE_MODE));
            return created;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// Says what went wrong with the lock file; the lock is unavailable.
lock_outcome unavailable_with(const char* path, const char* reason) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    static_cast<void>(std::snprintf(problem.data(), problem.size(), "%s: %s", path, reason));
    return lock_outcome::unavailable;
}

lock_outcome unavailable_with(const char* path, int error) {
    return unavailable_with(path, std::strerror(error)); // NOLINT(concurrency-mt-unsafe)
}

// Why the file opened cannot be the lock, or nullptr: a device or fifo is not a lock file, and
// a second name would be another user's way to point the lock at a file of theirs.
const char* not_a_lock_file(int file) {
    struct stat status {};
    if (fstat(file, &status) != 0) {
        return std::strerror(errno); // NOLINT(concurrency-mt-unsafe)
    }
    if (!S_ISREG(status.st_mode)) {
        return "not a plain file";
    }
    return status.st_nlink == 1 ? nullptr : "a file with more than one name";
}

// A directory this process can make files in, where no other user can rename or remove its
// lock file: one with the sticky bit (as /run/lock and /tmp are), or that only its owner writes.
bool usable_directory(const char* directory) {
    struct stat status {};
    return directory != nullptr && *directory != '\0' && access(directory, W_OK | X_OK) == 0 &&
           stat(directory, &status) == 0 && S_ISDIR(status.st_mode) &&
           ((status.st_mode & S_ISVTX) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

const char* lock_directory() {
    const std::array<const char*, 3> places{
        HOST_LOCK_DIRECTORY,
        std::getenv("XDG_RUNTIME_DIR"), // NOLINT(concurrency-mt-unsafe): one thread
        SHARED_TEMPORARY_DIRECTORY,
    };
    for (const char* directory : places) {
        if (usable_directory(directory)) {
            return directory;
        }
    }
    return nullptr;
}

} // namespace

lock_outcome take_module_lock(const char* port_name, module_lock& lock) {
    const char* directory = lock_directory();
    if (directory == nullptr) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        static_cast<void>(std::snprintf(
            problem.data(), problem.size(),
            "none of %s, the runtime directory (XDG_RUNTIME_DIR) and %s can be written",
            HOST_LOCK_DIRECTORY, SHARED_TEMPORARY_DIRECTORY));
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
    if (const char* reason = not_a_lock_file(file); reason != nullptr) {
        close(file);
        return unavailable_with(path.data(), reason);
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
