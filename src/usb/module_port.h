// Where a module is plugged in: its bus and the chain of hub ports that leads to it. The one
// thing that tells two modules apart, since the module reports no serial number.
#pragma once

#include <array>
#include <cstdint>

// USB allows at most 7 tiers of hubs below the root, so a port path has at most 7 numbers.
constexpr int MAX_PORT_DEPTH = 7;

struct module_port {
    std::uint8_t bus = 0;
    std::array<std::uint8_t, MAX_PORT_DEPTH> ports{};
    int depth = 0; // 0 when the port path could not be read
    // The host controller the bus hangs from, where the bus number cannot name it
    // (platform/usb_platform.h): an identity of the edge's own, which stays this controller's
    // for as long as the run holds it (the program's: its root hub's device object, on which the
    // run keeps a reference). 0 where the bus number names the controller, and for a port read
    // from its name.
    std::uintptr_t controller = 0;
};
