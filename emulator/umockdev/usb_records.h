// The sysfs records of the emulated bus as the kernel would show them: a root hub and the
// modules below it, with the attributes and the binary descriptors that libusb reads.
#pragma once

#include <string>
#include <vector>

namespace kald12_umockdev {

constexpr int ROOT_HUB_ADDRESS = 1;
constexpr int FIRST_MODULE_ADDRESS = 5;
constexpr int LAST_ADDRESS = 127; // a bus numbers its devices 1 to 127
constexpr int USB_DEVICE_MAJOR = 189;

// One device as umockdev's testbed takes it: sysfs name below /devices, text attributes, udev
// properties and the binary descriptors.
struct usb_record {
    std::string name;                    // e.g. "usb1/1-1"; "usb2/2-1" on bus 2
    std::vector<std::string> attributes; // name, value, name, value, ...
    std::vector<std::string> properties; // the same
    std::vector<unsigned char> descriptors;
    std::string node; // e.g. "/dev/bus/usb/001/005"
};

// The root hub of the bus (1 to 32).
usb_record root_hub_record(int bus);

// The module at a port of the bus's root hub, at a device address.
usb_record module_record(int bus, int port, int address);

} // namespace kald12_umockdev
