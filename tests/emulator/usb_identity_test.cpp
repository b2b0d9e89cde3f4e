// The umockdev emulator shows the module's descriptors in its sysfs records; kald12-redir serves
// them on endpoint 0. Both must be the same module.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "usb_identity.h"
#include "usb_records.h"

namespace {

// What a host reads on endpoint 0 over usbredir (the device descriptor, then the whole
// configuration as its wTotalLength says) is what libusb reads from the sysfs record.
TEST(module_identity, is_the_same_in_the_sysfs_records_and_over_usbredir) {
    const auto device = kald12_redir::answer_control({0x80, 0x06, 0x0100, 0, 255});
    const auto head = kald12_redir::answer_control({0x80, 0x06, 0x0200, 0, 9});
    ASSERT_FALSE(device.stall);
    ASSERT_FALSE(head.stall);
    const auto total = static_cast<std::uint16_t>(head.bytes[2] | (head.bytes[3] << 8));
    const auto configuration = kald12_redir::answer_control({0x80, 0x06, 0x0200, 0, total});
    std::vector<std::uint8_t> served(device.bytes.begin(), device.bytes.begin() + device.length);
    served.insert(served.end(), configuration.bytes.begin(),
                  configuration.bytes.begin() + configuration.length);
    const kald12_umockdev::usb_record record = kald12_umockdev::module_record(1, 1, 5);
    EXPECT_EQ(std::vector<std::uint8_t>(record.descriptors.begin(), record.descriptors.end()),
              served);
}

// What the kernel asks during enumeration, and what it gets.
TEST(module_identity, answers_the_descriptor_requests_of_an_enumeration) {
    const auto device = kald12_redir::answer_control({0x80, 0x06, 0x0100, 0, 64});
    EXPECT_FALSE(device.stall);
    EXPECT_EQ(device.length, 18U);
    const auto head = kald12_redir::answer_control({0x80, 0x06, 0x0200, 0, 9});
    EXPECT_EQ(head.length, 9U);
    EXPECT_EQ(head.bytes[2] | (head.bytes[3] << 8), 32); // wTotalLength: what it asks for next
    EXPECT_EQ(kald12_redir::answer_control({0x80, 0x06, 0x0200, 0, 255}).length, 32U);
    for (const std::uint16_t absent : {0x0300, 0x0600, 0x0F00, 0x0201}) {
        EXPECT_TRUE(kald12_redir::answer_control({0x80, 0x06, absent, 0, 255}).stall)
            << "descriptor " << absent;
    }
    EXPECT_TRUE(kald12_redir::answer_control({0x40, 0x01, 0, 0, 0}).stall); // a vendor request
}

// Each bus is a root hub of its own: its number in the names, the nodes and the attributes, and
// its nodes in a block of minor numbers of their own.
TEST(module_identity, names_a_module_after_its_bus_port_and_address) {
    const auto record = kald12_umockdev::module_record(3, 4, 9);
    EXPECT_EQ(record.name, "usb3/3-4");
    EXPECT_EQ(record.node, "/dev/bus/usb/003/009");
    const auto attribute = [&](const std::string& name) {
        for (std::size_t at = 0; at + 1 < record.attributes.size(); at += 2) {
            if (record.attributes[at] == name) {
                return record.attributes[at + 1];
            }
        }
        return std::string("none");
    };
    EXPECT_EQ(attribute("busnum"), "3\n");
    EXPECT_EQ(attribute("devnum"), "9\n");
    EXPECT_EQ(attribute("dev"), "189:264\n"); // (3 - 1) * 128 + 9 - 1
    EXPECT_EQ(kald12_umockdev::root_hub_record(3).name, "usb3");
    EXPECT_EQ(kald12_umockdev::root_hub_record(3).node, "/dev/bus/usb/003/001");
}

} // namespace
