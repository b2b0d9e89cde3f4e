// The program on a bus that behaves as libusb for Windows does, as read in libusb's Windows
// backend: a module that Windows keeps as the same instance across its reset comes back as the
// very device object the program holds, with its old address; one that Windows sees as a new
// instance is a new object, whose loader may have no driver yet; listings may take long; a
// module that is gone fails its transfers with -1 or -9 rather than -4. The same runs on
// Linux's libusb show what stays as it was there.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libusb.h>

#include "main/driver.h"
#include "test_names.h"
#include "update/program_device.h"
#include "updater_fixture.h"
#include "usb/module_discovery.h"

namespace {

using testing_support::bus_with;
using testing_support::loader_module;
using testing_support::operative_module;
using testing_support::stars;

constexpr const char* BIND_LOADER = "Bind WinUSB to the module in its loader (a driver installer "
                                    "such as Zadig covers both modes), then run: kald12-update "
                                    "--port 1-1 hw 257\n";

class windows_bus : public testing_support::whole_run_test {};

// How the platform's libusb and Windows meet the module's restarts.
enum class platform { linux_libusb, windows_same_instance, windows_new_instance };

fake_usb::bus_script on(platform where, std::vector<fake_usb::plugged_device> devices) {
    for (auto& device : devices) {
        device.keeps_instance = where == platform::windows_same_instance;
    }
    auto script = bus_with(std::move(devices));
    script.keeps_device_objects = where != platform::linux_libusb;
    script.drivers_bound_per_device = where != platform::linux_libusb;
    script.lists_from_hotplug_events = where == platform::linux_libusb;
    return script;
}

// A device beside the module that each listing spends this long on.
fake_usb::plugged_device slow_to_list(int listing_ms) {
    fake_usb::plugged_device device;
    device.vendor = 0x1D6B;
    device.product = 0x0002;
    device.address = 1;
    device.ports = {3};
    device.listing_ms = listing_ms;
    return device;
}

long count_of(const std::string& call) {
    return std::ranges::count(fake_usb::calls(), call);
}

// A whole update, and one with the reboot check, under each behaviour: the module is served as
// soon as it is back, with no wait for the look-up time to run out.
struct update_case {
    const char* name;
    platform where;
    bool check_reboot;
    // The devices opened, in order: the held one again, or a new one at the module's port.
    std::vector<std::string> opens;
};

void PrintTo(const update_case& c, std::ostream* out) {
    *out << c.name;
}

std::vector<std::string> opens_made() {
    std::vector<std::string> opens;
    std::ranges::copy_if(fake_usb::usb_calls(), std::back_inserter(opens),
                         [](const std::string& call) { return call.starts_with("open "); });
    return opens;
}

class whole_update : public windows_bus, public ::testing::WithParamInterface<update_case> {};

TEST_P(whole_update, serves_the_module_as_soon_as_it_is_back) {
    const auto& c = GetParam();
    std::vector<std::string> args;
    if (c.check_reboot) {
        args.emplace_back("--check-reboot");
    }
    EXPECT_EQ(run_program(on(c.where, {operative_module()}), args), EXIT_WRITTEN)
        << fake_usb::console();
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    const std::string end = stars(40) + "\nWrite complete. Reboot.\n" +
                            (c.check_reboot ? "Version: frm:1.3, io:1.0 hw:1.1\n" : std::string());
    EXPECT_TRUE(fake_usb::console().ends_with(end)) << fake_usb::console();
    EXPECT_EQ(opens_made(), c.opens);
    // The module is back 300 ms after each reset: found at the first look after the pause,
    // and within 300 ms after the final reset, which has no pause of its own.
    EXPECT_EQ(count_of("pause 100"), c.check_reboot ? 3 : 0);
    const long whole_update_ms = RESET_WAIT_MS + (c.check_reboot ? 300 : 0);
    EXPECT_EQ(fake_usb::elapsed_ms(), whole_update_ms) << "on the run's clock";
}

INSTANTIATE_TEST_SUITE_P(
    behaviours, whole_update,
    ::testing::Values(
        update_case{
            "same_instance", platform::windows_same_instance, false, {"open 1:5", "open 1:5"}},
        update_case{"same_instance_reboot_check",
                    platform::windows_same_instance,
                    true,
                    {"open 1:5", "open 1:5", "open 1:5"}},
        update_case{
            "new_instance", platform::windows_new_instance, false, {"open 1:5", "open 1:6"}},
        update_case{"new_instance_reboot_check",
                    platform::windows_new_instance,
                    true,
                    {"open 1:5", "open 1:6", "open 1:7"}},
        update_case{"linux", platform::linux_libusb, false, {"open 1:5", "open 1:6"}},
        update_case{"linux_reboot_check",
                    platform::linux_libusb,
                    true,
                    {"open 1:5", "open 1:6", "open 1:7"}}),
    testing_support::case_name{});

// A module that does not come back, beside a device whose every listing takes long: the search
// ends on the clock, 10 s after it began (after the pause that follows the reset, or after the
// final reset for the reboot check), however long a listing takes; the look under way at the
// deadline is the last.
struct bound_case {
    const char* name;
    platform where;
    int listing_ms;
    bool reboot_check; // the search after the final reset, rather than the reset into the loader
};

void PrintTo(const bound_case& c, std::ostream* out) {
    *out << c.name;
}

class search_bound : public windows_bus, public ::testing::WithParamInterface<bound_case> {};

TEST_P(search_bound, ends_ten_seconds_after_it_began_on_the_clock) {
    const auto& c = GetParam();
    auto lost = c.reboot_check ? loader_module() : operative_module();
    lost.restart_ms = -1;
    const auto script = on(c.where, {lost, slow_to_list(c.listing_ms)});
    if (c.reboot_check) {
        EXPECT_EQ(run_program(script, {"hw", "257", "--check-reboot"}), EXIT_NOT_WRITTEN);
        EXPECT_TRUE(fake_usb::console().ends_with(
            "Reboot not confirmed: the module did not answer from its new firmware\n"))
            << fake_usb::console();
    } else {
        EXPECT_EQ(run_program(script), EXIT_USB_FAILURE);
        EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -4\n"))
            << fake_usb::console();
    }
    // Discovery lists once; the search begins after the pause, or after the final reset. Where
    // libusb lists from hotplug events (Linux), one look through a context of its own follows
    // the deadline, as the last one.
    const int last_look = c.where == platform::linux_libusb ? 1 : 0;
    const long began_ms = c.listing_ms + (c.reboot_check ? 0 : RESET_WAIT_MS);
    const long searched_ms = fake_usb::elapsed_ms() - began_ms;
    EXPECT_GE(searched_ms, REDISCOVERY_TIMEOUT_MS);
    EXPECT_LE(searched_ms, REDISCOVERY_TIMEOUT_MS + ((1 + last_look) * c.listing_ms));
    const int looks = fake_usb::listings() - 1;
    EXPECT_LE(looks,
              1 + last_look + (REDISCOVERY_TIMEOUT_MS / (c.listing_ms + REDISCOVERY_INTERVAL_MS)));
    EXPECT_EQ(count_of("init context"), last_look);
}

INSTANTIATE_TEST_SUITE_P(
    listings, search_bound,
    ::testing::Values(bound_case{"linux_1s", platform::linux_libusb, 1000, false},
                      bound_case{"linux_3s", platform::linux_libusb, 3000, false},
                      bound_case{"same_instance_1s", platform::windows_same_instance, 1000, false},
                      bound_case{"new_instance_3s", platform::windows_new_instance, 3000, false},
                      bound_case{"reboot_check_1s", platform::windows_new_instance, 1000, true},
                      bound_case{"reboot_check_3s", platform::linux_libusb, 3000, true}),
    testing_support::case_name{});

TEST_F(windows_bus, a_listing_longer_than_the_look_up_time_still_gets_its_one_look) {
    auto lost = operative_module();
    lost.restart_ms = -1;
    EXPECT_EQ(run_program(on(platform::windows_new_instance, {lost, slow_to_list(12000)})),
              EXIT_USB_FAILURE);
    EXPECT_EQ(fake_usb::listings(), 2) << "discovery, then the one look of the search";
    EXPECT_EQ(count_of("pause 100"), 0);
}

TEST_F(windows_bus, a_module_back_late_during_a_long_listing_is_served_by_the_next_look) {
    auto late = operative_module();
    late.restart_ms = 7000; // back 2 s after the pause, in the middle of the second listing
    EXPECT_EQ(run_program(on(platform::windows_new_instance, {late, slow_to_list(1500)})),
              EXIT_WRITTEN);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    EXPECT_EQ(fake_usb::listings(), 1 + 3);
}

// A loader that Windows sees as a new device opens only once its driver is bound.
struct driver_case {
    const char* name;
    int no_driver_result;
    int driver_ms; // after the module is back; negative: the driver never comes
};

void PrintTo(const driver_case& c, std::ostream* out) {
    *out << c.name;
}

class loader_driver : public windows_bus, public ::testing::WithParamInterface<driver_case> {};

TEST_P(loader_driver, is_waited_for_until_the_deadline_and_then_named) {
    const auto& c = GetParam();
    auto unbound = operative_module();
    unbound.loader_driver_ms = c.driver_ms;
    unbound.no_driver_result = c.no_driver_result;
    const int status =
        run_program(on(platform::windows_new_instance, {unbound}), {"--report", "r"});
    const long failed_opens = std::ranges::count(fake_usb::usb_calls(), std::string("open 1:6")) -
                              (c.driver_ms >= 0 ? 1 : 0);
    if (c.driver_ms >= 0) {
        EXPECT_EQ(status, EXIT_WRITTEN) << fake_usb::console();
        EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
        EXPECT_TRUE(fake_usb::console().ends_with(stars(40) + "\nWrite complete. Reboot.\n"))
            << "the failed opens are quiet";
        // Back 300 ms after the reset, so 5 s before the driver; one open per 100 ms.
        EXPECT_EQ(failed_opens, (c.driver_ms - (RESET_WAIT_MS - 300)) / REDISCOVERY_INTERVAL_MS);
        return;
    }
    EXPECT_EQ(status, EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with(
        "Enter\nFailed to connect. Error: " + std::to_string(c.no_driver_result) + "\n" +
        BIND_LOADER))
        << fake_usb::console();
    EXPECT_EQ(failed_opens, 1 + (REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS));
    EXPECT_GE(fake_usb::elapsed_ms(), RESET_WAIT_MS + REDISCOVERY_TIMEOUT_MS);
    EXPECT_LE(fake_usb::elapsed_ms(),
              RESET_WAIT_MS + REDISCOVERY_TIMEOUT_MS + REDISCOVERY_INTERVAL_MS);
    EXPECT_NE(fake_usb::report_of("r").find("\"result\":\"usb_failure\""), std::string::npos)
        << fake_usb::report_of("r");
}

INSTANTIATE_TEST_SUITE_P(
    drivers, loader_driver,
    ::testing::Values(driver_case{"in_after_6s", LIBUSB_ERROR_NOT_SUPPORTED, 6000},
                      driver_case{"in_after_9s_composite", LIBUSB_ERROR_NOT_FOUND, 9000},
                      driver_case{"never", LIBUSB_ERROR_NOT_SUPPORTED, -1},
                      driver_case{"never_composite", LIBUSB_ERROR_NOT_FOUND, -1}),
    testing_support::case_name{});

TEST_F(windows_bus, on_linux_an_open_that_fails_so_ends_the_run_at_once_as_before) {
    auto unbound = operative_module();
    unbound.loader_driver_ms = -1;
    EXPECT_EQ(run_program(on(platform::linux_libusb, {unbound})), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -12\n"))
        << fake_usb::console();
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:6")), 1);
    EXPECT_EQ(fake_usb::elapsed_ms(), RESET_WAIT_MS);
}

TEST_F(windows_bus, other_open_failures_are_not_retried) {
    auto script = on(platform::windows_new_instance, {operative_module()});
    script.open_faults = {{2, LIBUSB_ERROR_ACCESS}}; // another program holds the module
    EXPECT_EQ(run_program(script), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -3\n"))
        << fake_usb::console();
    EXPECT_EQ(fake_usb::opens(), 2);
}

TEST_F(windows_bus, an_interruption_while_the_driver_is_awaited_ends_the_run_as_interrupted) {
    auto unbound = operative_module();
    unbound.loader_driver_ms = -1;
    auto script = on(platform::windows_new_instance, {unbound});
    // The pauses: the one after the reset, then one between two opens.
    script.interruptions = {{fake_usb::interrupted_call::pause, 3}};
    EXPECT_EQ(run_program(script), RUN_INTERRUPTED);
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:6")), 2);
    EXPECT_EQ(fake_usb::console().find("Failed to connect"), std::string::npos)
        << fake_usb::console();
}

// A module gone in the middle of the write: Windows reports it as a failed transfer (-1) or a
// general failure (-9) more often than as a device gone (-4); the run stops the same way.
class gone_module : public windows_bus, public ::testing::WithParamInterface<int> {};

TEST_P(gone_module, stops_the_run_with_libusbs_code_and_sends_nothing_more) {
    auto leaving = loader_module();
    leaving.gone_result = GetParam();
    leaving.module.faults = {{kald12_model::fault_kind::vanish, 0, 5, 69}};
    EXPECT_EQ(run_program(on(platform::windows_new_instance, {leaving}), {"hw", "257"}),
              EXIT_NOT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().ends_with(
        stars(5) + "read error " + std::to_string(GetParam()) + "\nError in data write command\n"))
        << fake_usb::console();
    EXPECT_EQ(fake_usb::transfers().back().result, GetParam());
}

INSTANTIATE_TEST_SUITE_P(codes, gone_module,
                         ::testing::Values(LIBUSB_ERROR_IO, LIBUSB_ERROR_PIPE,
                                           LIBUSB_ERROR_NO_DEVICE));

} // namespace
