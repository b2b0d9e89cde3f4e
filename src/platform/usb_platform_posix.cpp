#include "platform/usb_platform.h"

// libusb's Linux backend makes a new device object for every device the kernel enumerates, and
// reaches every device through usbfs with no driver of its own; the kernel numbers each bus once.
// After a context's start it adds devices only as udev's (or the kernel's) hotplug events
// announce them.
bool usb_keeps_device_objects() {
    return false;
}

bool usb_drivers_bound_per_device() {
    return false;
}

bool usb_lists_devices_before_they_open() {
    return false;
}

bool usb_bus_numbers_name_controllers() {
    return true;
}

bool usb_lists_from_hotplug_events() {
    return true;
}
