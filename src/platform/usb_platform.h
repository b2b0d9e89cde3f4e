// What libusb does on this system that the program has to reckon with when it looks for the
// module and opens it: facts of the system's libusb backend, as its source shows them, never
// guessed from timing. The tests link their own answers, to run the program against either.
#pragma once

// Whether a device that re-enumerates can come back in a listing as the very device object the
// program still holds, with the address and descriptors it had before. libusb for Windows does
// so when Windows keeps the device's instance across a reset (the same identity at the same
// port); on Linux a re-enumerated device is always a new object at a new address.
bool usb_keeps_device_objects();

// Whether drivers are bound per device, so that a device the system sees as new may have no
// driver that libusb can use. On Windows WinUSB is bound per device instance, and the module in
// its loader is a device of its own: while it has no driver at all libusb leaves it out of every
// listing (Windows has not configured it), and while another driver serves it, opening it fails
// with LIBUSB_ERROR_NOT_SUPPORTED (or LIBUSB_ERROR_NOT_FOUND). Linux needs no driver for libusb.
bool usb_drivers_bound_per_device();

// Whether libusb learns of devices that arrive after its start only from hotplug events, which
// the system can lose (udev's event socket overflows when a hub full of devices resets at once),
// so that a device can be on the bus and never listed by the running libusb, while a libusb
// context started afterwards, which scans the system at its start, lists it. Linux's backend
// does so; on Windows every listing enumerates the devices anew.
bool usb_lists_from_hotplug_events();

// Whether a device can be listed before it can be opened, so that an open fails for a while with
// LIBUSB_ERROR_NO_DEVICE or LIBUSB_ERROR_IO. libusb for Windows lists a device instance as soon
// as Windows reports it present, a device object it kept (above) even before Windows has started
// the device's driver again. On Linux a device is listed once its usbfs node is there.
bool usb_lists_devices_before_they_open();

// Whether a bus number names one host controller for as long as it is attached. Linux numbers a
// bus once, as its controller appears. libusb for Windows counts root hubs itself, anew in each
// listing: a controller that comes or goes before another in Windows' order renumbers it, and a
// root hub that a held device keeps alive keeps its number, which another controller can then be
// given as well. Where bus numbers do not name controllers, a port is told from another by its
// controller's root hub (usb/module_port.h).
bool usb_bus_numbers_name_controllers();
