#include "private_lock_directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string_view>
#include <sys/mount.h>
#include <unistd.h>

namespace kald12_umockdev {
namespace {

constexpr const char* LOCK_DIRECTORY = "/run/lock";

bool write_file(const char* path, std::string_view text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    return written;
}

// In a new user namespace the emulator keeps its own user and group ids, so that the files it
// and its programs make are theirs as before.
bool map_own_ids(uid_t uid, gid_t gid) {
    const std::string uid_map = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const std::string gid_map = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", uid_map) && write_file("/proc/self/gid_map", gid_map);
}

std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool give_programs_their_own_lock_directory(std::string& problem) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Root may make a mount namespace at once; anyone else, or root in a container without the
    // right to, through a user namespace of its own.
    if (uid != 0 || unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            problem = failed("cannot make a namespace of its own");
            return false;
        }
        if (!map_own_ids(uid, gid)) {
            problem = failed("cannot map its user in its namespace");
            return false;
        }
    }
    // Nothing mounted here may reach the host's own mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        problem = failed("cannot make its mounts private");
        return false;
    }
    if (mount("tmpfs", LOCK_DIRECTORY, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
              "mode=1777,size=256k") != 0) {
        problem = failed("cannot mount a tmpfs on /run/lock");
        return false;
    }
    return true;
}

} // namespace kald12_umockdev
