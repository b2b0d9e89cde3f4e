// The platform's own facts of its libusb backend, as the program's build for each system answers
// them (the whole-run tests take the scripted libusb's answers instead): libusb 1.0.30 for
// Windows keeps device objects, needs WinUSB bound per device, lists a device before it opens and
// counts bus numbers itself; Linux's libusb does none of that.
#include <gtest/gtest.h>

#include "platform/usb_platform.h"

namespace {

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

TEST(usb_platform, answers_as_the_systems_libusb_backend_does) {
    EXPECT_EQ(usb_keeps_device_objects(), WINDOWS);
    EXPECT_EQ(usb_drivers_bound_per_device(), WINDOWS);
    EXPECT_EQ(usb_lists_devices_before_they_open(), WINDOWS);
    EXPECT_EQ(usb_bus_numbers_name_controllers(), !WINDOWS);
}

} // namespace
