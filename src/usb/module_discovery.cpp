#include "usb/module_discovery.h"

#include <algorithm>
#include <bit>
#include <span>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/monotonic_clock.h"
#include "platform/usb_platform.h"
#include "usb/module_choice.h"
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

// The root hub above a device: the top of its chain of parents. libusb vouches for the parents
// only while the listing that returned the device is held.
libusb_device* root_hub_of(libusb_device* device) {
    for (libusb_device* parent = libusb_get_parent(device); parent != nullptr;
         parent = libusb_get_parent(parent)) {
        device = parent;
    }
    return device;
}

int count_modules(libusb_device** list) {
    int modules = 0;
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        modules += identify(*entry) == identity::module ? 1 : 0;
    }
    return modules;
}

// The program has nobody to ask: what the rule cannot tell is not served.
choice_edge program_edge() {
    return {false, usb_keeps_device_objects()};
}

// The modules of one listing as candidates of the choice, with their devices beside them.
struct listed_candidates {
    std::array<module_candidate, MAX_LISTED_MODULES> candidates{};
    std::array<libusb_device*, MAX_LISTED_MODULES> devices{};
    std::size_t count = 0;

    void add(libusb_device* device, const module_candidate& candidate) {
        if (count < candidates.size()) {
            const std::span slots(candidates);
            const std::span slot_devices(devices);
            slots[count] = candidate;
            slot_devices[count] = device;
            ++count;
        }
    }
    [[nodiscard]] std::span<const module_candidate> listed() const {
        return std::span(candidates).first(count);
    }
    // The device of a candidate that the choice named.
    [[nodiscard]] libusb_device* device(std::size_t index) const {
        return std::span(devices).first(count)[index];
    }
};

// A module listed after a reset, as the search sees it: where it is, whether it is the device
// that was reset, and its place in the bus's numbering to tell it from the others.
module_candidate candidate_after_reset(libusb_device* device, const libusb_device* reset_device,
                                       const module_address& reset_address) {
    if (device == reset_device) {
        return {port_of(device), true,
                (std::uint32_t{reset_address.bus} << 8U) | reset_address.address};
    }
    const module_address address{libusb_get_bus_number(device), libusb_get_device_address(device)};
    const bool as_reset =
        address.bus == reset_address.bus && address.address == reset_address.address;
    return {port_of(device), as_reset, (std::uint32_t{address.bus} << 8U) | address.address};
}

// One look at the device list for the module back from its reset, chosen by the run's rule.
// Returns the device with a reference of the caller's own, or null.
libusb_device* look_for_returned_module(libusb_context* context, libusb_device* reset_device,
                                        const module_address& reset_address,
                                        module_search& search) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(context, &list) < 0) {
        return nullptr; // as good as not back yet: the next look may list again
    }
    listed_candidates listed;
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        if (identify(*entry) == identity::module) {
            listed.add(*entry, candidate_after_reset(*entry, reset_device, reset_address));
        }
    }
    const module_choice choice = choose_returned_module(search, listed.listed(), program_edge());
    libusb_device* back = nullptr;
    if (choice.outcome == choice_outcome::serve) {
        back = libusb_ref_device(listed.device(choice.index));
    }
    libusb_free_device_list(list, 1);
    return back;
}

} // namespace

// Where bus numbers do not name controllers, the port also names its controller by the root
// hub's device object, which a listing returns as the same object for as long as anything holds
// it: the run holds the one of its module's controller.
module_port port_of(libusb_device* device) {
    module_port port;
    port.bus = libusb_get_bus_number(device);
    const int depth =
        libusb_get_port_numbers(device, port.ports.data(), static_cast<int>(port.ports.size()));
    port.depth = std::max(depth, 0);
    if (!usb_bus_numbers_name_controllers()) {
        port.controller = std::bit_cast<std::uintptr_t>(root_hub_of(device));
    }
    return port;
}

discovery discover_module(const module_port* only_at) {
    discovery result;
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        console_print("Error getting list of devices\n");
        result.outcome = discovery_outcome::list_failed;
        return result;
    }
    // The choice is made as the list is walked: a device after the module chosen is not looked
    // at, not even for its descriptor.
    listed_candidates listed;
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        const identity seen = identify(*entry);
        if (seen == identity::unreadable) {
            console_print("Failed to get device descriptor\n");
            continue;
        }
        if (seen != identity::module) {
            continue;
        }
        // Only a port asked for needs the port of every module before the choice.
        listed.add(*entry, {only_at != nullptr ? port_of(*entry) : module_port{}, false, 0});
        const module_choice choice = choose_module(listed.listed(), only_at, program_edge());
        if (choice.outcome == choice_outcome::serve) {
            libusb_device* chosen = listed.device(choice.index);
            const int bus = libusb_get_bus_number(chosen);
            const int address = libusb_get_device_address(chosen);
            console_print("Found KALD12 (%d:%d)\n", bus, address);
            result.outcome = discovery_outcome::found;
            result.module = libusb_ref_device(chosen);
            result.port = port_of(chosen);
            if (result.port.controller != 0) {
                result.controller = libusb_ref_device(root_hub_of(chosen));
            }
            break;
        }
    }
    // Without a port path, only a module that was alone on the bus can be known again after
    // its restart.
    if (result.outcome == discovery_outcome::found) {
        const int modules = result.port.depth == 0 ? count_modules(list) : 1;
        result.search = start_search(result.port, static_cast<std::size_t>(modules));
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
    if (port_before(a.port, b.port)) {
        return true;
    }
    if (port_before(b.port, a.port)) {
        return false;
    }
    return a.address < b.address;
}

} // namespace

void list_modules(module_listing& listing, libusb_context* context) {
    listing = {};
    libusb_device** list = nullptr;
    if (libusb_get_device_list(context, &list) < 0) {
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

namespace {

// The last look of a search, through a context started for it. Returns the module with a
// reference of the caller's own and sets context to the one it belongs to, or returns null.
// Only where bus numbers name controllers: a context of its own has root hubs of its own.
libusb_device* look_without_hotplug_events(libusb_device* reset_device,
                                           const module_address& reset_address,
                                           module_search& search, libusb_context*& context) {
    libusb_context* started = nullptr;
    if (libusb_init(&started) < 0) {
        return nullptr;
    }
    libusb_device* back = look_for_returned_module(started, reset_device, reset_address, search);
    if (back == nullptr) {
        libusb_exit(started);
        return nullptr;
    }
    context = started;
    return back;
}

} // namespace

module_return find_module_again(libusb_device* reset_device, module_search& search,
                                bool reset_taken, long long deadline,
                                libusb_context*& fresh_context) {
    if (!reset_taken) {
        return {reset_device, true}; // it never got the reset and has stayed where it was
    }
    const module_address reset_address{libusb_get_bus_number(reset_device),
                                       libusb_get_device_address(reset_device)};
    libusb_context* back_through = nullptr;
    libusb_device* back = nullptr;
    // The clock, not the number of looks, bounds the search: a listing may take long.
    for (;;) {
        back = look_for_returned_module(nullptr, reset_device, reset_address, search);
        if (back != nullptr) {
            break;
        }
        const long long left = deadline - monotonic_ms();
        if (left <= 0) {
            if (usb_lists_from_hotplug_events() && !pending_interruption()) {
                back =
                    look_without_hotplug_events(reset_device, reset_address, search, back_through);
            }
            break;
        }
        if (!pause_ms(static_cast<int>(std::min<long long>(left, REDISCOVERY_INTERVAL_MS)))) {
            break;
        }
    }
    if (back == nullptr) {
        return {reset_device, false};
    }
    libusb_unref_device(reset_device);
    // The device given up may have been the last one held through an earlier search's context.
    if (fresh_context != nullptr) {
        libusb_exit(fresh_context);
    }
    fresh_context = back_through;
    return {back, true};
}
