#include "private_network.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kald12_umockdev {
namespace {

constexpr const char* LOOPBACK = "lo";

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

// A new network namespace has its loopback interface down; up, it answers at 127.0.0.1.
bool bring_loopback_up() {
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, LOOPBACK, IFNAMSIZ - 1);
    bool up = ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    const int error = errno;
    close(control);
    errno = error;
    return up;
}

} // namespace

bool give_programs_their_own_network(std::string& problem) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Root may make a network namespace at once; anyone else, or root in a container without
    // the right to, through a user namespace of its own.
    if (uid != 0 || unshare(CLONE_NEWNET) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            problem = failed("cannot make a namespace of its own");
            return false;
        }
        if (!map_own_ids(uid, gid)) {
            problem = failed("cannot map its user in its namespace");
            return false;
        }
    }
    if (!bring_loopback_up()) {
        problem = failed("cannot bring its loopback interface up");
        return false;
    }
    return true;
}

} // namespace kald12_umockdev
