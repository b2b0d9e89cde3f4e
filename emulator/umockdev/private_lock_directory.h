// The programs under the emulator take their module locks in /run/lock, as on any host. Every
// testbed names its ports alike (1-2, ...), so two testbeds side by side, or a testbed and a
// real module on the same host, would meet on the same lock. The emulator is a machine of its
// own: it gives its programs a /run/lock of their own.
#pragma once

#include <string>

namespace kald12_umockdev {

// Moves the emulator, and so every program it starts, into a mount namespace of its own (and a
// user namespace when it does not run as root) with an empty tmpfs on /run/lock. Must be
// called while the process has one thread only. False with the reason when it cannot be done.
bool give_programs_their_own_lock_directory(std::string& problem);

} // namespace kald12_umockdev
