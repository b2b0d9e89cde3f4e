// Common ground of the unit tests: a clean process state for each test, a simulated bus, and
// the ways to run the program, or one layer of it, against that bus.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_usb.h"
#include "firmware/firmware_images.h"

namespace testing_support {

// The program's prompts and its last line, as the console shows them.
inline constexpr const char* NOT_IN_LOADER =
    "Device is not in frmloader mode! Hold the display touched and press Enter\n";
inline constexpr const char* READY = "Ready to program! Press Enter to start\n";
inline constexpr const char* COMPLETE = "\nWrite complete. Reboot.\n";

inline fake_usb::plugged_device operative_module(std::uint16_t hw = HW_REV_1_1) {
    fake_usb::plugged_device device;
    device.module.start_mode = kald12_model::module_mode::operative;
    device.module.app_hw = hw;
    device.module.loader_hw = hw;
    return device;
}

inline fake_usb::plugged_device loader_module(std::uint16_t loader_hw = HW_REV_1_1) {
    fake_usb::plugged_device device;
    device.module.start_mode = kald12_model::module_mode::loader;
    device.module.loader_hw = loader_hw;
    return device;
}

inline fake_usb::bus_script bus_with(std::vector<fake_usb::plugged_device> devices) {
    fake_usb::bus_script script;
    script.devices = std::move(devices);
    return script;
}

// The bytes of one request as the module should see it on the wire.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values);

// The requests that reached the bulk OUT endpoint, in order.
std::vector<std::vector<std::uint8_t>> requests_sent();

std::string stars(int count);

class updater_test : public ::testing::Test {
  protected:
    void SetUp() override;

    // Runs the whole program with these arguments after the program's own name.
    int run_program(const fake_usb::bus_script& script, const std::vector<std::string>& args = {});

    // Opens the first device of the bus as the driver would, so that one layer can be driven
    // on its own.
    void open_first_device(const fake_usb::bus_script& script);
};

// For tests of whole runs: after each, every device reference, list and lock the run took is
// given back, every report file it opened is closed, and no call was made on a device or handle
// no longer held.
class whole_run_test : public updater_test {
  protected:
    void TearDown() override {
        EXPECT_EQ(fake_usb::references_held(), 0) << "every reference and list is given back";
        EXPECT_EQ(fake_usb::misuses(), 0) << "no call on a device or handle no longer held";
        EXPECT_TRUE(fake_usb::locks_held().empty()) << "every lock is given back";
        EXPECT_EQ(fake_usb::report_files_open(), 0) << "every report file is closed";
    }
};

} // namespace testing_support
