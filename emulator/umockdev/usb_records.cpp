#include "usb_records.h"

#include <algorithm>
#include <cstdio>

#include "module_descriptors.h"

namespace kald12_umockdev {
namespace {

// The device descriptor followed by the whole configuration, as the kernel shows them in sysfs.
// Sized once and copied into: g++ 12 at -O3 takes the growth of an insert at the end of an
// 18-byte vector for a write past it (-Warray-bounds, a false alarm).
std::vector<unsigned char> module_descriptors() {
    const auto& device = kald12_model::DEVICE_DESCRIPTOR;
    const auto& configuration = kald12_model::CONFIGURATION_DESCRIPTOR;
    std::vector<unsigned char> bytes(device.size() + configuration.size());
    std::ranges::copy(configuration, std::ranges::copy(device, bytes.begin()).out);
    return bytes;
}

const std::vector<unsigned char> ROOT_HUB_DESCRIPTORS{
    0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6B,
    0x1D, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, // device: a hub, vendor 0x1D6B
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00, // configuration 1, self powered
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00, // the hub interface
    0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0C,             // its interrupt endpoint
};

std::string three_digits(int number) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", number);
    return text;
}

usb_record device_record(std::string name, int bus_number, int address, const char* speed,
                         const std::vector<unsigned char>& descriptors) {
    const std::string node =
        "/dev/bus/usb/" + three_digits(bus_number) + "/" + three_digits(address);
    // Without a dev attribute, removing the device would leave its /dev node behind. The kernel
    // numbers the nodes of each bus in a block of 128.
    const int minor = ((bus_number - 1) * 128) + address - 1;
    usb_record record;
    record.name = std::move(name);
    record.node = node;
    record.descriptors = descriptors;
    record.attributes = {"busnum",
                         std::to_string(bus_number) + "\n",
                         "devnum",
                         std::to_string(address) + "\n",
                         "speed",
                         std::string(speed) + "\n",
                         "bConfigurationValue",
                         "1\n",
                         "dev",
                         std::to_string(USB_DEVICE_MAJOR) + ":" + std::to_string(minor) + "\n"};
    record.properties = {"SUBSYSTEM", "usb",
                         "DEVTYPE",   "usb_device",
                         "DRIVER",    "usb",
                         "DEVNAME",   node,
                         "BUSNUM",    three_digits(bus_number),
                         "DEVNUM",    three_digits(address)};
    return record;
}

} // namespace

usb_record root_hub_record(int bus) {
    return device_record("usb" + std::to_string(bus), bus, ROOT_HUB_ADDRESS, "480",
                         ROOT_HUB_DESCRIPTORS);
}

usb_record module_record(int bus, int port, int address) {
    const std::string number = std::to_string(bus);
    return device_record("usb" + number + "/" + number + "-" + std::to_string(port), bus, address,
                         "12", module_descriptors());
}

} // namespace kald12_umockdev
