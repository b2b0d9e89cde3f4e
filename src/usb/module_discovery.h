// Finding the module among the attached USB devices, once at start and again after each reset
// that restarts it: a restarted module comes back as a new device at a new address, or, where
// libusb keeps device objects (src/platform/usb_platform.h), possibly as the device it was.
#pragma once

#include <array>
#include <cstdint>

#include <libusb.h>

#include "usb/module_choice.h"
#include "usb/module_port.h"

enum class discovery_outcome { found, not_found, list_failed };

struct discovery {
    discovery_outcome outcome = discovery_outcome::not_found;
    libusb_device* module = nullptr; // found: one reference of the caller's own
    module_port port;
    // Where bus numbers do not name controllers: the root hub of the module's controller, with one
    // reference of the caller's own, held for the run so that the identity in port.controller
    // stays this controller's. Null otherwise.
    libusb_device* controller = nullptr;
    // What the search for the module after a reset remembers, from this choice on.
    module_search search;
};

// A device's place in the bus's numbering, which a re-enumerated device leaves behind.
struct module_address {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
};

// Where a listed device is plugged in.
module_port port_of(libusb_device* device);

// Takes the first listed device with the module's vendor and product, printing what it sees.
// With only_at, modules at any other port are passed over without a word.
discovery discover_module(const module_port* only_at = nullptr);

// Every attached module, as --list shows them: nothing is opened.
struct listed_module {
    module_port port;
    int bus = 0;
    int address = 0;
};
// A bus has at most 127 devices.
constexpr std::size_t MAX_LISTED_MODULES = 127;
struct module_listing {
    bool list_failed = false;
    std::size_t count = 0;
    std::array<listed_module, MAX_LISTED_MODULES> modules{};
};
// The modules sorted by port: by bus, then by the hub ports from the root down; modules whose
// port path cannot be read come last. In libusb's default context, or the one given.
void list_modules(module_listing& listing, libusb_context* context = nullptr);

// How long the module is given to show up again after the pause that follows its reset, and how
// often it is looked for meanwhile.
constexpr int REDISCOVERY_TIMEOUT_MS = 10000;
constexpr int REDISCOVERY_INTERVAL_MS = 100;

// The end of the look-up time for a search that starts now, on the monotonic clock.
long long rediscovery_deadline();

// What a look for the module after a reset found.
struct module_return {
    libusb_device* device = nullptr; // one reference of the caller's own
    bool back = false; // the device is the module, listed after its reset or never reset
};

// Looks, quietly, for the module after a reset that it took, until it is back (as a new device
// at its port, or as the only module when the port is unknown and no other could be it; where
// libusb keeps device objects across re-enumeration, also as the reset device listed again), the
// deadline has passed, or an interruption arrives. It looks at least once, and after that no look
// starts past the deadline. When the module is back, the reference on the reset device is swapped
// for one on the device found; otherwise the reset device is returned as it was, not back, so
// that its open shows what libusb says of it. After a reset the module did not take, it is
// returned at once, as back. The search remembers what it saw, for the next search of the run.
// Where libusb lists only what hotplug events told it (src/platform/usb_platform.h), a module
// whose arrival event the system lost is never listed: before the search gives up, it looks
// once more through a libusb context of its own, started then, which scans the system. A module
// found that way is served through that context, which the search hands to the caller in
// fresh_context, to be ended (libusb_exit) once the device found is given back; a context
// handed over by an earlier search is ended here once its device is given up.
module_return find_module_again(libusb_device* reset_device, module_search& search,
                                bool reset_taken, long long deadline,
                                libusb_context*& fresh_context);
