/*
 * Keeps one long-lived libusb context, whose hotplug callback fills the fixed event array of
 * port_watch, and opens a second, short-lived one for each full listing. start_port_watch has to
 * succeed before take_port_events, which uses its context. Events stand until the next
 * take_port_events clears them.
 */
#include "usb/port_watch.h"

#include <algorithm>
#include <span>

#include "usb/module_identity.h"

namespace {

// libusb calls it from libusb_handle_events, on the station's own thread.
int LIBUSB_CALL note_hotplug(libusb_context* /*context*/, libusb_device* device,
                             libusb_hotplug_event event, void* user_data) {
    auto& watch = *static_cast<port_watch*>(user_data);
    // The first 64 events are kept; the 65th is dropped and only raises the flag.
    if (watch.event_count == watch.events.size()) {
        watch.events_missed = true;
        return 0;
    }
    watch.events[watch.event_count++] = {port_of(device), libusb_get_device_address(device),
                                         event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED};
    return 0; // stay registered
}

} // namespace

bool start_port_watch(port_watch& watch) {
    // Forgets whatever context the watch held, so a running watch has to be stopped before it is
    // started again.
    watch = {};
    if (libusb_init(&watch.context) < 0) {
        watch.context = nullptr;
        return false;
    }
    // libusb keeps the address of watch for the callback, so the watch must not move or go away
    // before stop_port_watch. Without the enumerate flag, modules already plugged in bring no
    // event.
    watch.hotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0 &&
                    libusb_hotplug_register_callback(
                        watch.context,
                        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                        LIBUSB_HOTPLUG_NO_FLAGS, VENDOR_ID, PRODUCT_ID, LIBUSB_HOTPLUG_MATCH_ANY,
                        note_hotplug, &watch, &watch.callback) == LIBUSB_SUCCESS;
    // The descriptors that become readable when libusb has something to handle.
    if (const libusb_pollfd** pollfds = libusb_get_pollfds(watch.context); pollfds != nullptr) {
        // libusb ends its list with a null entry.
        for (const libusb_pollfd** entry = pollfds;
             *entry != nullptr && watch.descriptor_count < watch.descriptors.size(); ++entry) {
            watch.descriptors[watch.descriptor_count++] = (*entry)->fd;
        }
        libusb_free_pollfds(pollfds);
    }
    return true;
}

void stop_port_watch(port_watch& watch) {
    if (watch.context == nullptr) {
        return;
    }
    if (watch.hotplug) {
        libusb_hotplug_deregister_callback(watch.context, watch.callback);
    }
    libusb_exit(watch.context);
    // Makes a second stop do nothing.
    watch.context = nullptr;
}

void take_port_events(port_watch& watch) {
    // Cleared first, because note_hotplug appends during the libusb call below.
    watch.event_count = 0;
    watch.events_missed = false;
    timeval no_wait{0, 0};
    libusb_handle_events_timeout_completed(watch.context, &no_wait, nullptr);
}

bool look_afresh(module_listing& listing) {
    libusb_context* fresh = nullptr;
    if (libusb_init(&fresh) < 0) {
        // Emptied, so that no module of an earlier look stands beside the failure.
        listing = {};
        listing.list_failed = true;
        return false;
    }
    list_modules(listing, fresh);
    libusb_exit(fresh);
    return !listing.list_failed;
}
