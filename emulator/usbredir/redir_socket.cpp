/*
 * Creates the Unix socket for one virtual machine and accepts its connection; both calls return a
 * descriptor that the caller has to close.
 */
#include "redir_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kald12_redir {
namespace {

bool fill_address(sockaddr_un& address, const std::string& path) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte field, 107 characters pass and 108
    // fail.
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

int listen_at(const std::string& path) {
    // Bound and listening under a passing name first, then renamed into place.
    const std::string passing = path + ".new";
    sockaddr_un address{};
    if (!fill_address(address, passing)) {
        return -1;
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    // A name left by an earlier run would make bind fail.
    unlink(passing.c_str());
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || std::rename(passing.c_str(), path.c_str()) != 0) {
        // close and unlink may overwrite errno, so the first cause is kept for the caller.
        const int error = errno;
        close(listener);
        unlink(passing.c_str());
        errno = error;
        return -1;
    }
    return listener;
}

int accept_one(int listener) {
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace kald12_redir
