/*
 * Prepares a run for the tests, either of the whole program through run_program or of one opened
 * device through open_first_device, and turns the recorded transfers into the requests sent. Both
 * ways reset the simulated bus first.
 */
#include "updater_fixture.h"

#include <libusb.h>

#include "loader/loader.h"
#include "program_run.h"
#include "update/program_device.h"

namespace testing_support {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (const int value : values) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Failed sends are left out, so positions here can differ from transfer numbers.
std::vector<std::vector<std::uint8_t>> requests_sent() {
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto& transfer : fake_usb::transfers()) {
        if (transfer.endpoint == EP_OUT && transfer.result == 0) {
            sent.push_back(transfer.bytes);
        }
    }
    return sent;
}

std::string stars(int count) {
    // Not braces, as modernize-return-braced-init-list asks: they would pick std::string's
    // list-of-characters constructor and make a string of two characters.
    // NOLINTNEXTLINE(modernize-return-braced-init-list)
    return std::string(static_cast<std::size_t>(count), '*');
}

void updater_test::SetUp() {
    hw_revision = 0;
    device_handle = nullptr;
}

int updater_test::run_program(const fake_usb::bus_script& script,
                              const std::vector<std::string>& args) {
    fake_usb::reset(script);
    return run_whole_program(args);
}

void updater_test::open_first_device(const fake_usb::bus_script& script) {
    fake_usb::reset(script);
    // A failed ASSERT leaves this function only; the calling test goes on unless it checks for the
    // failure.
    ASSERT_EQ(libusb_init(nullptr), 0);
    libusb_device** list = nullptr;
    ASSERT_GT(libusb_get_device_list(nullptr, &list), 0);
    ASSERT_EQ(libusb_open(list[0], &device_handle), 0);
    // The device survives this because the open handle holds its own reference.
    libusb_free_device_list(list, 1);
    ASSERT_EQ(libusb_claim_interface(device_handle, 0), 0);
}

} // namespace testing_support
