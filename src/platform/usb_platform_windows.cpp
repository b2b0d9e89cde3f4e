#include "platform/usb_platform.h"

// libusb's Windows backend (libusb/os/windows_winusb.c of 1.0.30) returns a device object still
// referenced, whose instance ID and class are unchanged, as it was (its cached descriptors,
// address and port included), and lists it again without asking anything of it; it opens a
// device only through WinUSB (or libusbK, libusb0), which Windows binds per device instance, and
// passes over a device that Windows has not configured; it numbers root hubs in each listing.
bool usb_keeps_device_objects() {
    return true;
}

bool usb_drivers_bound_per_device() {
    return true;
}

bool usb_lists_devices_before_they_open() {
    return true;
}

bool usb_bus_numbers_name_controllers() {
    return false;
}

// Every libusb_get_device_list enumerates the present devices through SetupAPI.
bool usb_lists_from_hotplug_events() {
    return false;
}
