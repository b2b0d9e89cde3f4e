// Uevents for the program's libudev monitors in the testbed. umockdev's own sender (0.17) ends
// the whole emulator when a monitor closes between its connect and its send, which happens
// whenever the program exits right after the module's final reset. This one sends the same
// message and passes over a monitor that is no longer there.
#pragma once

#include <string>

namespace kald12_umockdev {

struct uevent {
    std::string action;    // "add" or "remove"
    std::string devpath;   // below /sys, e.g. "/devices/usb1/1-2"
    std::string subsystem; // "usb"
    std::string devtype;   // "usb_device"
    std::string devname;   // e.g. "/dev/bus/usb/001/005"
};

// Sends the uevent, numbered by sequence (counting up from 1), to every monitor listening in
// the testbed; returns how many took it.
int send_uevent(const std::string& testbed_root, const uevent& event, unsigned long long sequence);

} // namespace kald12_umockdev
