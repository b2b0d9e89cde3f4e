// The listening end of a usbredir chardev: a Unix socket that the virtual machine connects to.
#pragma once

#include <string>

namespace kald12_redir {

// Listens at the path, replacing a stale socket there. The path appears only once the socket
// listens, so a caller may start the virtual machine as soon as it sees the path. -1 on failure,
// with errno set.
int listen_at(const std::string& path);

// Waits for the one connection of a listening socket. -1 when interrupted or on failure.
int accept_one(int listener);

} // namespace kald12_redir
