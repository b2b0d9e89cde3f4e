// The programs under the emulator lock their modules by the port's name in the network
// namespace's abstract socket names, as on any host. Every testbed names its ports alike
// (1-2, ...), so two testbeds side by side, or a testbed and a real module on the same host,
// would meet on the same lock. The emulator is a machine of its own: it gives its programs a
// network namespace of their own, with its loopback up, so that they can still speak to each
// other over 127.0.0.1 (a browser to the page's server).
#pragma once

#include <string>

namespace kald12_umockdev {

// Moves the emulator, and so every program it starts, into a network namespace of its own (and
// a user namespace when it does not run as root) and brings its loopback interface up. Must be
// called while the process has one thread only. False with the reason when it cannot be done.
bool give_programs_their_own_network(std::string& problem);

} // namespace kald12_umockdev
