// The program on a bus that behaves as libusb 1.0.30 for Windows does, as read in libusb's
// Windows backend: a module that Windows keeps as the same instance across its reset comes back
// as the very device object the program holds, with its old address, and is listed before
// Windows has started its driver again; one that Windows sees as a new instance is a new object,
// and a loader without WinUSB is not listed at all; root hubs are the devices' parents and bus
// numbers are counted anew in each listing; set_configuration claims interface 0 itself;
// listings may take long; a module that is gone fails its transfers with -1 or -9 rather than
// -4. The same runs on Linux's libusb show what stays as it was there.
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
constexpr const char* UNLISTED_MODULE =
    "kald12-update: a module without the WinUSB driver is not listed: look for it in the Device "
    "Manager, and bind WinUSB to it in its application firmware (see README.txt)\n";

class windows_bus : public testing_support::whole_run_test {};

// How the platform's libusb and Windows meet the module's restarts.
enum class platform { linux_libusb, windows_same_instance, windows_new_instance };

fake_usb::bus_script on(platform where, std::vector<fake_usb::plugged_device> devices) {
    for (auto& device : devices) {
        device.keeps_instance = where == platform::windows_same_instance;
    }
    auto script = bus_with(std::move(devices));
    if (where != platform::linux_libusb) {
        script.backend = fake_usb::usb_backend::windows;
    }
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

long usb_count_of(const std::string& call) {
    return std::ranges::count(fake_usb::usb_calls(), call);
}

bool calls_any(const std::string& beginning) {
    return std::ranges::any_of(fake_usb::usb_calls(), [&beginning](const std::string& call) {
        return call.starts_with(beginning);
    });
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
    // On Windows the run holds its controller's root hub (bus 1, address 1) from its choice to
    // its end; on Linux, where bus numbers name controllers, it never asks for a parent.
    const bool windows = c.where != platform::linux_libusb;
    EXPECT_EQ(calls_any("get_parent "), windows);
    EXPECT_EQ(usb_count_of("ref 1:1"), windows ? 1 : 0);
    EXPECT_EQ(usb_count_of("unref 1:1"), windows ? 1 : 0);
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
        EXPECT_NE(fake_usb::console().find("Enter\nFailed to connect. Error: -4\n"),
                  std::string::npos)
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

// A loader that Windows sees as a new device: without any driver it is not listed at all until
// its driver is in; with a driver that is not WinUSB it is listed and its open fails (-12, or -5
// for a composite device) for as long as that driver serves it.
struct driver_case {
    const char* name;
    int driver_ms;         // when its driver is in, after the module is back; negative: never
    int start_ms;          // then until it opens; negative: never (another driver serves it)
    int starting_result;   // what its open gives until then
    long served_from_ms;   // when the run serves it; 0: it never does
    long opens_refused;    // opens of the loader that failed
    const char* last_line; // the run's failure line, without the hint after it
};

void PrintTo(const driver_case& c, std::ostream* out) {
    *out << c.name;
}

class loader_driver : public windows_bus, public ::testing::WithParamInterface<driver_case> {};

TEST_P(loader_driver, is_waited_for_until_the_deadline_and_then_named) {
    const auto& c = GetParam();
    auto unbound = operative_module();
    unbound.loader_driver_ms = c.driver_ms;
    unbound.driver_start_ms = c.start_ms;
    unbound.starting_result = c.starting_result;
    const int status =
        run_program(on(platform::windows_new_instance, {unbound}), {"--report", "r"});
    const long loader_opens = usb_count_of("open 1:6");
    if (c.served_from_ms > 0) {
        EXPECT_EQ(status, EXIT_WRITTEN) << fake_usb::console();
        EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
        EXPECT_TRUE(fake_usb::console().ends_with(stars(40) + "\nWrite complete. Reboot.\n"))
            << "the searches and the failed opens are quiet";
        EXPECT_EQ(loader_opens, c.opens_refused + 1);
        const auto& transfers = fake_usb::transfers();
        const auto first_to_loader = std::ranges::find_if(
            transfers, [](const fake_usb::transfer& sent) { return sent.address == 6; });
        ASSERT_NE(first_to_loader, transfers.end());
        EXPECT_EQ(first_to_loader->at_ms, c.served_from_ms) << "as soon as the loader opens";
        return;
    }
    EXPECT_EQ(status, EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with(std::string("Enter\n") + c.last_line + BIND_LOADER))
        << fake_usb::console();
    EXPECT_EQ(loader_opens, c.opens_refused);
    EXPECT_GE(fake_usb::elapsed_ms(), RESET_WAIT_MS + REDISCOVERY_TIMEOUT_MS);
    EXPECT_LE(fake_usb::elapsed_ms(),
              RESET_WAIT_MS + REDISCOVERY_TIMEOUT_MS + REDISCOVERY_INTERVAL_MS);
    EXPECT_TRUE(fake_usb::errors().ends_with(
        "kald12-update: the module may be waiting in its loader, nothing written yet. To finish, "
        "run: kald12-update --port 1-1 hw 257\n"))
        << fake_usb::errors();
    EXPECT_NE(fake_usb::report_of("r").find("\"result\":\"usb_failure\""), std::string::npos)
        << fake_usb::report_of("r");
}

// The module is back 300 ms after its reset, the search begins 5 s after it and ends 10 s later.
INSTANTIATE_TEST_SUITE_P(
    drivers, loader_driver,
    ::testing::Values(driver_case{"in_after_6s", 6000, 0, LIBUSB_ERROR_NOT_SUPPORTED, 6300, 0, ""},
                      driver_case{"in_after_6s_then_starting", 6000, 500,
                                  LIBUSB_ERROR_NOT_SUPPORTED, 6800, 5, ""},
                      driver_case{"in_after_9s_composite", 9000, 300, LIBUSB_ERROR_NOT_FOUND, 9600,
                                  3, ""},
                      // Nothing at its port by the deadline: the held object of the application is
                      // what is left to open, and it is gone.
                      driver_case{"never", -1, 0, LIBUSB_ERROR_NOT_SUPPORTED, 0, 0,
                                  "Failed to connect. Error: -4\n"},
                      driver_case{"another_driver", 0, -1, LIBUSB_ERROR_NOT_SUPPORTED, 0,
                                  1 + (REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS),
                                  "Failed to connect. Error: -12\n"},
                      driver_case{"another_driver_composite", 0, -1, LIBUSB_ERROR_NOT_FOUND, 0,
                                  1 + (REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS),
                                  "Failed to connect. Error: -5\n"}),
    testing_support::case_name{});

// A module listed again, or anew, before Windows has started its driver: its open fails with -4
// or -1 (or -12) until it has, and is made again until the deadline; then the run goes on.
struct starting_case {
    const char* name;
    platform where;
    bool check_reboot;
    int restart_ms;
    int start_ms;
    int starting_result;
};

void PrintTo(const starting_case& c, std::ostream* out) {
    *out << c.name;
}

class driver_starting : public windows_bus, public ::testing::WithParamInterface<starting_case> {};

TEST_P(driver_starting, the_open_is_made_again_until_it_succeeds) {
    const auto& c = GetParam();
    auto module = c.check_reboot ? loader_module() : operative_module();
    module.restart_ms = c.restart_ms;
    module.driver_start_ms = c.start_ms;
    module.starting_result = c.starting_result;
    std::vector<std::string> args;
    if (c.check_reboot) {
        args = {"hw", "257", "--check-reboot"};
    }
    EXPECT_EQ(run_program(on(c.where, {module}), args), EXIT_WRITTEN) << fake_usb::console();
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    const std::string end = stars(40) + "\nWrite complete. Reboot.\n" +
                            (c.check_reboot ? "Version: frm:1.3, io:1.0 hw:1.1\n" : std::string());
    EXPECT_TRUE(fake_usb::console().ends_with(end)) << fake_usb::console();
    EXPECT_EQ(fake_usb::console().find("Failed"), std::string::npos)
        << "the failed opens are quiet";
    // Listed from its return, open from start_ms later: one open per 100 ms meanwhile.
    const long back_ms = c.check_reboot ? c.restart_ms : std::max(c.restart_ms, RESET_WAIT_MS);
    const long refused = (c.restart_ms + c.start_ms - back_ms) / REDISCOVERY_INTERVAL_MS;
    EXPECT_EQ(fake_usb::opens(), 2 + refused);
}

INSTANTIATE_TEST_SUITE_P(
    opens, driver_starting,
    ::testing::Values(
        // The reboot check looks at once after the final reset: the module is listed again as
        // soon as it is back.
        starting_case{"reboot_check_same_instance", platform::windows_same_instance, true, 300, 200,
                      LIBUSB_ERROR_NO_DEVICE},
        starting_case{"reboot_check_same_instance_io", platform::windows_same_instance, true, 300,
                      400, LIBUSB_ERROR_IO},
        starting_case{"reboot_check_new_instance", platform::windows_new_instance, true, 300, 300,
                      LIBUSB_ERROR_NO_DEVICE},
        // Back just before the pause ends, its driver not started yet.
        starting_case{"loader_same_instance", platform::windows_same_instance, false, 4900, 500,
                      LIBUSB_ERROR_NO_DEVICE},
        starting_case{"loader_same_instance_io", platform::windows_same_instance, false, 4900, 300,
                      LIBUSB_ERROR_IO},
        starting_case{"loader_new_instance", platform::windows_new_instance, false, 4800, 600,
                      LIBUSB_ERROR_NO_DEVICE}),
    testing_support::case_name{});

TEST_F(windows_bus, a_driver_that_never_starts_ends_the_run_at_the_deadline_as_before) {
    auto module = operative_module();
    module.driver_start_ms = -1;
    EXPECT_EQ(run_program(on(platform::windows_same_instance, {module})), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -4\n"))
        << "the module is back, with its driver: no hint to bind one\n"
        << fake_usb::console();
    EXPECT_EQ(fake_usb::opens(), 2 + (REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS));
}

// On Linux a device is listed once it opens, and needs no driver: an open that fails ends the
// run at once, as it always did.
class linux_open : public windows_bus, public ::testing::WithParamInterface<int> {};

TEST_P(linux_open, that_fails_ends_the_run_at_once) {
    auto module = operative_module();
    module.driver_start_ms = -1;
    module.starting_result = GetParam();
    EXPECT_EQ(run_program(on(platform::linux_libusb, {module})), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with(
        "Enter\nFailed to connect. Error: " + std::to_string(GetParam()) + "\n"))
        << fake_usb::console();
    EXPECT_EQ(fake_usb::opens(), 2);
    EXPECT_EQ(fake_usb::elapsed_ms(), RESET_WAIT_MS);
}

INSTANTIATE_TEST_SUITE_P(results, linux_open,
                         ::testing::Values(LIBUSB_ERROR_NOT_SUPPORTED, LIBUSB_ERROR_NO_DEVICE,
                                           LIBUSB_ERROR_IO));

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
    unbound.driver_start_ms = -1;
    unbound.starting_result = LIBUSB_ERROR_NOT_SUPPORTED;
    auto script = on(platform::windows_new_instance, {unbound});
    // The pauses: the one after the reset, then one between two opens.
    script.interruptions = {{fake_usb::interrupted_call::pause, 3}};
    EXPECT_EQ(run_program(script), RUN_INTERRUPTED);
    EXPECT_EQ(usb_count_of("open 1:6"), 2);
    EXPECT_EQ(fake_usb::console().find("Failed to connect"), std::string::npos)
        << fake_usb::console();
}

// Two host controllers whose buses come to carry one number while the module is away for its
// reset, with a second module at the same port numbers on the other one: libusb 1.0.30 numbers
// root hubs anew in each listing, and the held root hub of the module's controller keeps its
// number.
struct controller_case {
    const char* name;
    fake_usb::host_controller other; // the second controller; the module's is bus 1
    long other_module_arrives_ms;
    std::vector<std::string> args;
};

void PrintTo(const controller_case& c, std::ostream* out) {
    *out << c.name;
}

class shared_bus_number : public windows_bus,
                          public ::testing::WithParamInterface<controller_case> {};

TEST_P(shared_bus_number, never_makes_the_module_on_the_other_controller_this_one) {
    const auto& c = GetParam();
    auto module = operative_module();
    module.ports = {3};
    module.restart_ms = 7000; // back 2 s into the search
    auto other = operative_module(0x0102);
    other.ports = {3};
    other.address = 9;
    other.controller = 1;
    other.arrives_ms = c.other_module_arrives_ms;
    auto script = on(platform::windows_new_instance, {module, other});
    script.controllers = {{1}, c.other};
    EXPECT_EQ(run_program(script, c.args), EXIT_WRITTEN) << fake_usb::console();
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    EXPECT_EQ(fake_usb::module(1).requests, 0) << "the other module is never touched";
    EXPECT_EQ(usb_count_of("open 1:9"), 0);
    // It was listed as 1-3 by the looks of the search before the module came back.
    EXPECT_GE(usb_count_of("get_port_numbers 1:9"), 2);
    EXPECT_EQ(usb_count_of("open 1:6"), 1) << "the module, back as a new device at 1-3";
}

INSTANTIATE_TEST_SUITE_P(
    controllers, shared_bus_number,
    ::testing::Values(
        // A controller that arrives before the module's in Windows' order takes number 1, which
        // the held root hub keeps too.
        controller_case{"a_controller_arrives", {1, 1000}, 1000, {}},
        controller_case{"a_controller_arrives_port_asked_for", {1, 1000}, 1000, {"--port", "1-3"}},
        // Another controller is renumbered after one came or went before it.
        controller_case{"a_controller_renumbered", {2, 0, 1000, 1}, 0, {}}),
    testing_support::case_name{});

// libusb for Windows' set_configuration sends nothing: it claims interface 0 for its request
// and gives LIBUSB_ERROR_NOT_FOUND for any failure of that claim, so a claim that fails shows
// as the configuration's failure there; on Linux as the claim's.
class refused_claim : public windows_bus, public ::testing::WithParamInterface<platform> {};

TEST_P(refused_claim, fails_the_configuration_on_windows_and_the_claim_on_linux) {
    auto script = on(GetParam(), {loader_module()});
    script.claim_faults = {{1, LIBUSB_ERROR_ACCESS}};
    EXPECT_EQ(run_program(script, {"hw", "257"}), EXIT_USB_FAILURE);
    const bool windows = GetParam() != platform::linux_libusb;
    EXPECT_EQ(fake_usb::console(),
              std::string("Found KALD12 (1:5)\n") +
                  (windows ? "Failed to connect\n" : "Failed to interface device\n"));
    EXPECT_EQ(calls_any("claim_interface"), !windows);
}

INSTANTIATE_TEST_SUITE_P(platforms, refused_claim,
                         ::testing::Values(platform::windows_new_instance, platform::linux_libusb));

// With nothing listed, Windows' reason first of all: a module without WinUSB is not listed.
struct unlisted_case {
    const char* name;
    platform where;
    std::vector<std::string> args;
    const char* line;
    int status;
};

void PrintTo(const unlisted_case& c, std::ostream* out) {
    *out << c.name;
}

class no_module : public windows_bus, public ::testing::WithParamInterface<unlisted_case> {};

TEST_P(no_module, is_followed_on_windows_by_where_to_look) {
    const auto& c = GetParam();
    EXPECT_EQ(run_program(on(c.where, {}), c.args), c.status);
    EXPECT_EQ(fake_usb::console(), c.line);
    if (c.where != platform::linux_libusb) {
        EXPECT_TRUE(fake_usb::errors().ends_with(UNLISTED_MODULE)) << fake_usb::errors();
    } else {
        EXPECT_EQ(fake_usb::errors().find("Device Manager"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    runs, no_module,
    ::testing::Values(
        unlisted_case{"update",
                      platform::windows_new_instance,
                      {},
                      "No connected device\n",
                      EXIT_NOT_WRITTEN},
        unlisted_case{"update_at_a_port",
                      platform::windows_new_instance,
                      {"--port", "1-2"},
                      "No connected device at port 1-2\n",
                      EXIT_NOT_WRITTEN},
        unlisted_case{
            "list", platform::windows_new_instance, {"--list"}, "No connected device\n", 0},
        unlisted_case{
            "linux_update", platform::linux_libusb, {}, "No connected device\n", EXIT_NOT_WRITTEN},
        unlisted_case{
            "linux_list", platform::linux_libusb, {"--list"}, "No connected device\n", 0}),
    testing_support::case_name{});

TEST_F(windows_bus, version_names_the_libusb_of_the_windows_build) {
    run_program(on(platform::windows_new_instance, {}), {"--version"});
    EXPECT_NE(fake_usb::console().find("\nlibusb 1.0.30.12037\n"), std::string::npos)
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
