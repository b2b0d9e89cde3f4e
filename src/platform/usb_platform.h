// What libusb does on this system that the program has to reckon with when it looks for the
// module after a reset: facts of the system's libusb backend, as its source shows them, never
// guessed from timing. The tests link their own answers, to run the program against either.
#pragma once

// Whether a device that re-enumerates can come back in a listing as the very device object the
// program still holds, with the address and descriptors it had before. libusb for Windows does
// so when Windows keeps the device's instance across a reset (the same identity at the same
// port); on Linux a re-enumerated device is always a new object at a new address.
bool usb_keeps_device_objects();

// Whether a device that the system sees as new can be listed before a driver that libusb can
// use is bound to it, so that opening it fails (LIBUSB_ERROR_NOT_SUPPORTED, or
// LIBUSB_ERROR_NOT_FOUND) until one is. On Windows WinUSB is bound per device instance, and the
// module in its loader is a device of its own; Linux needs no driver bound for libusb.
bool usb_drivers_bound_per_device();

// Whether libusb learns of devices that arrive after its start only from hotplug events, which
// the system can lose (udev's event socket overflows when a hub full of devices resets at once),
// so that a device can be on the bus and never listed by the running libusb, while a libusb
// context started afterwards, which scans the system at its start, lists it. Linux's backend
// does so; on Windows every listing enumerates the devices anew.
bool usb_lists_from_hotplug_events();
