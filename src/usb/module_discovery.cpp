#include "usb/module_discovery.h"

#include <algorithm>
#include <span>

#include "platform/console.h"
#include "platform/monotonic_clock.h"
#include "platform/usb_platform.h"
#include "usb/module_identity.h"
#include "usb/port_name.h"

namespace {

enum class identity { module, other, unreadable };

identity identify(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) < 0) {
        return identity::unreadable;
    }
    const bool is_module = descriptor.idVendor == VENDOR_ID && descriptor.idProduct == PRODUCT_ID;
    return is_module ? identity::module : identity::other;
}

module_port port_of(libusb_device* device) {
    module_port port;
    port.bus = libusb_get_bus_number(device);
    const int depth =
        libusb_get_port_numbers(device, port.ports.data(), static_cast<int>(port.ports.size()));
    port.depth = std::max(depth, 0);
    return port;
}

// Whether a listed device is the one that was reset: the same object, or (should a USB layer
// hand out a new object for a device that never left) the same bus and address.
bool is_reset_device(libusb_device* device, const libusb_device* reset_device,
                     const module_address& reset_address) {
    return device == reset_device || (libusb_get_bus_number(device) == reset_address.bus &&
                                      libusb_get_device_address(device) == reset_address.address);
}

int count_modules(libusb_device** list) {
    int modules = 0;
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        modules += identify(*entry) == identity::module ? 1 : 0;
    }
    return modules;
}

// One look at the device list for the module back from its reset: a module at its port that is
// not the device that was reset, or, with the port unknown, the only module attached. Never a
// different module. Where libusb keeps device objects across re-enumeration, the device that was
// reset, listed again, is back too: libusb lists present devices only, so once the pause is over
// it has come back as the same instance (a new object at its port is still taken first). Returns
// the device with a reference of the caller's own, or null.
libusb_device* look_for_returned_module(libusb_device* reset_device,
                                        const module_address& reset_address,
                                        const discovery& found) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        return nullptr; // as good as not back yet: the next look may list again
    }
    const bool port_known = found.port.depth > 0;
    const bool kept_objects = usb_keeps_device_objects();
    int modules = 0;
    libusb_device* back = nullptr;
    libusb_device* back_as_before = nullptr;
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        if (identify(*entry) != identity::module) {
            continue;
        }
        ++modules;
        if (back != nullptr) {
            continue;
        }
        const bool as_before = is_reset_device(*entry, reset_device, reset_address);
        if ((as_before && !kept_objects) ||
            (port_known && !same_port(port_of(*entry), found.port))) {
            continue;
        }
        (as_before ? back_as_before : back) = *entry;
    }
    if (back == nullptr) {
        back = back_as_before;
    }
    // Without a port to go by, another module could be taken for this one.
    if (!port_known && (modules != 1 || !found.only_module)) {
        back = nullptr;
    }
    if (back != nullptr) {
        back = libusb_ref_device(back);
    }
    libusb_free_device_list(list, 1);
    return back;
}

} // namespace

discovery discover_module(const module_port* only_at) {
    discovery result;
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        console_print("Error getting list of devices\n");
        result.outcome = discovery_outcome::list_failed;
        return result;
    }
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        const identity seen = identify(*entry);
        if (seen == identity::unreadable) {
            console_print("Failed to get device descriptor\n");
        } else if (seen == identity::module &&
                   (only_at == nullptr || same_port(port_of(*entry), *only_at))) {
            const int bus = libusb_get_bus_number(*entry);
            const int address = libusb_get_device_address(*entry);
            console_print("Found KALD12 (%d:%d)\n", bus, address);
            result.outcome = discovery_outcome::found;
            result.module = libusb_ref_device(*entry);
            result.port = port_of(*entry);
            break;
        }
    }
    // Without a port path, only a module that was alone on the bus can be known again after
    // its restart.
    if (result.outcome == discovery_outcome::found && result.port.depth == 0) {
        result.only_module = count_modules(list) == 1;
    }
    libusb_free_device_list(list, 1);
    if (result.outcome == discovery_outcome::not_found && only_at != nullptr) {
        console_print("No connected device at port %s\n", name_of_port(*only_at).data());
    } else if (result.outcome == discovery_outcome::not_found) {
        console_print("No connected device\n");
    }
    return result;
}

namespace {

bool listed_before(const listed_module& a, const listed_module& b) {
    const bool a_known = a.port.depth > 0;
    const bool b_known = b.port.depth > 0;
    if (a_known != b_known) {
        return a_known;
    }
    if (a.port.bus != b.port.bus) {
        return a.port.bus < b.port.bus;
    }
    const auto path_a = port_path(a.port);
    const auto path_b = port_path(b.port);
    if (!std::ranges::equal(path_a, path_b)) {
        return std::ranges::lexicographical_compare(path_a, path_b);
    }
    return a.address < b.address;
}

} // namespace

void list_modules(module_listing& listing) {
    listing = {};
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        console_print("Error getting list of devices\n");
        listing.list_failed = true;
        return;
    }
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        const identity seen = identify(*entry);
        if (seen == identity::unreadable) {
            console_print("Failed to get device descriptor\n");
        } else if (seen == identity::module && listing.count < listing.modules.size()) {
            listing.modules.at(listing.count++) = {port_of(*entry), libusb_get_bus_number(*entry),
                                                   libusb_get_device_address(*entry)};
        }
    }
    libusb_free_device_list(list, 1);
    const auto listed = std::span(listing.modules).first(listing.count);
    std::ranges::sort(listed, listed_before);
}

long long rediscovery_deadline() {
    return monotonic_ms() + REDISCOVERY_TIMEOUT_MS;
}

libusb_device* find_module_again(libusb_device* reset_device, const discovery& found,
                                 bool reset_taken, long long deadline) {
    if (!reset_taken) {
        return reset_device; // it never got the reset and has stayed where it was
    }
    const module_address reset_address{libusb_get_bus_number(reset_device),
                                       libusb_get_device_address(reset_device)};
    // The clock, not the number of looks, bounds the search: a listing may take long.
    for (;;) {
        if (libusb_device* back = look_for_returned_module(reset_device, reset_address, found)) {
            libusb_unref_device(reset_device);
            return back;
        }
        const long long left = deadline - monotonic_ms();
        if (left <= 0 ||
            !pause_ms(static_cast<int>(std::min<long long>(left, REDISCOVERY_INTERVAL_MS)))) {
            return reset_device;
        }
    }
}
