#include "platform/usb_platform.h"

// libusb's Windows backend returns a device object still referenced, whose instance ID and class
// are unchanged, as it was (its cached descriptors, address and port included), and opens a
// device only through WinUSB (or libusbK, libusb0), which Windows binds per device instance.
bool usb_keeps_device_objects() {
    return true;
}

bool usb_drivers_bound_per_device() {
    return true;
}

// Every libusb_get_device_list enumerates the present devices through SetupAPI.
bool usb_lists_from_hotplug_events() {
    return false;
}
