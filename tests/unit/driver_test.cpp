#include <algorithm>
#include <functional>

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

using calls = std::vector<std::string>;

// Lets an expected sequence be put together from the named stages below, so that a row spells out
// only the calls peculiar to its path.
calls joined(std::initializer_list<calls> parts) {
    calls all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The calls of a discovery that finds the module as the first device on the bus.
const calls DISCOVERY_OF_1_5{"init",
                             "get_device_list",
                             "get_device_descriptor 1:5",
                             "get_bus_number 1:5",
                             "get_device_address 1:5",
                             "ref 1:5",
                             "get_bus_number 1:5",
                             "get_port_numbers 1:5",
                             "free_device_list 1"};
const calls CONNECT_1_5{"open 1:5", "set_configuration 1", "claim_interface 0"};
// One exchange takes two transfers, the request and its reply. The fault numbers further down rely
// on this: in a first pass the reply is transfer 2 and a reset request is transfer 3.
const calls VERSION_EXCHANGE{"bulk out 2", "bulk in 64"};
// The reverse of the order in which things were taken: the interface, the handle, the device
// reference, then the library context.
const calls END_OF_PASS_1_5{"release_interface 0", "close 1:5", "unref 1:5", "exit"};

class driver : public testing_support::updater_test {
  protected:
    // Runs after the tests of the derived fixtures too, so a leak fails the very test whose path
    // caused it. A derived fixture with a TearDown of its own must call this one.
    void TearDown() override {
        EXPECT_EQ(fake_usb::references_held(), 0) << "every reference and list is given back";
        EXPECT_EQ(fake_usb::misuses(), 0) << "no call on a device or handle no longer held";
    }
};

// Every way out of the program: its lines, its libusb calls in order, its exit status.
struct way_out_case {
    const char* name;
    fake_usb::bus_script script;
    std::vector<std::string> args;
    std::string console;
    // Compared as a whole, so an extra, missing or reordered call fails the row even when console
    // and status are right.
    calls usb;
    int status;
};

void PrintTo(const way_out_case& c, std::ostream* out) {
    *out << c.name;
}

// The script is a copy, so a row can add its fault without changing one_loader for the rows that
// share it.
fake_usb::bus_script with(fake_usb::bus_script script,
                          const std::function<void(fake_usb::bus_script&)>& change) {
    change(script);
    return script;
}

fake_usb::plugged_device other_device(std::uint16_t vendor, std::uint16_t product,
                                      std::uint8_t address) {
    fake_usb::plugged_device device;
    device.vendor = vendor;
    device.product = product;
    device.address = address;
    device.ports = {2};
    return device;
}

// WithParamInterface rather than TestWithParam, because driver already derives from
// ::testing::Test and a second such base would be ambiguous.
class way_out : public driver, public ::testing::WithParamInterface<way_out_case> {};

TEST_P(way_out, prints_its_line_gives_everything_back_and_exits_with_its_status) {
    const auto& c = GetParam();
    EXPECT_EQ(run_program(c.script, c.args), c.status);
    EXPECT_EQ(fake_usb::console(), c.console);
    EXPECT_EQ(fake_usb::usb_calls(), c.usb);
}

// A module already in its loader needs no reset, so these rows end within a single pass.
const auto one_loader = bus_with({loader_module()});

// The failure rows stop the start-up one step later each time, and the clean-up grows with it:
// nothing after a failed init, only exit after a failed list, an unref once a device was found, a
// close once it was opened. Devices 04D8:3102 and 1D6B:3101 are passed over after one descriptor
// read, without a reference or an open.
INSTANTIATE_TEST_SUITE_P(
    paths, way_out,
    ::testing::Values(
        way_out_case{"init_fails",
                     with(one_loader, [](auto& s) { s.init_result = LIBUSB_ERROR_OTHER; }),
                     {},
                     "Error in usb communication init\n",
                     calls{"init"},
                     EXIT_USB_FAILURE},
        way_out_case{"list_fails",
                     with(one_loader,
                          [](auto& s) {
                              // A fault is a pair of the call's number, counted from 1, and the
                              // result that this call returns.
                              s.list_faults = {{1, LIBUSB_ERROR_NO_MEM}};
                          }),
                     {},
                     "Error getting list of devices\n",
                     calls{"init", "get_device_list", "exit"},
                     EXIT_USB_FAILURE},
        way_out_case{"no_device_at_all",
                     bus_with({}),
                     {},
                     "No connected device\n",
                     calls{"init", "get_device_list", "free_device_list 1", "exit"},
                     EXIT_NOT_WRITTEN},
        way_out_case{"other_product_of_the_vendor",
                     bus_with({other_device(0x04D8, 0x3102, 7), other_device(0x1D6B, 0x3101, 8)}),
                     {},
                     "No connected device\n",
                     calls{"init", "get_device_list", "get_device_descriptor 1:7",
                           "get_device_descriptor 1:8", "free_device_list 1", "exit"},
                     EXIT_NOT_WRITTEN},
        way_out_case{"open_refused",
                     with(one_loader,
                          [](auto& s) {
                              // LIBUSB_ERROR_ACCESS is the -3 on the console. A refused open gives
                              // no handle, so no close may follow.
                              s.open_faults = {{1, LIBUSB_ERROR_ACCESS}};
                          }),
                     {},
                     "Found KALD12 (1:5)\nFailed to connect. Error: -3\n",
                     joined({DISCOVERY_OF_1_5, {"open 1:5", "unref 1:5", "exit"}}),
                     EXIT_USB_FAILURE},
        way_out_case{
            "configuration_fails",
            with(one_loader,
                 [](auto& s) {
                     s.configuration_faults = {{1, LIBUSB_ERROR_BUSY}};
                 }),
            {},
            "Found KALD12 (1:5)\nFailed to connect\n",
            joined({DISCOVERY_OF_1_5,
                    {"open 1:5", "set_configuration 1", "close 1:5", "unref 1:5", "exit"}}),
            EXIT_USB_FAILURE},
        way_out_case{"claim_fails",
                     with(one_loader,
                          [](auto& s) {
                              // The handle is open but the interface was not obtained, so the
                              // expected calls hold a close and no release_interface.
                              s.claim_faults = {{1, LIBUSB_ERROR_BUSY}};
                          }),
                     {},
                     "Found KALD12 (1:5)\nFailed to interface device\n",
                     joined({DISCOVERY_OF_1_5, CONNECT_1_5, {"close 1:5", "unref 1:5", "exit"}}),
                     EXIT_USB_FAILURE},
        way_out_case{"update_refused",
                     one_loader,
                     {},
                     "Found KALD12 (1:5)\nVersion: frm:255.0, io:1.0 hw:1.1\nUnable to obtain "
                     "hardware revision. Please start the program, when the module is "
                     "operative.\n",
                     joined({DISCOVERY_OF_1_5, CONNECT_1_5, VERSION_EXCHANGE, END_OF_PASS_1_5}),
                     EXIT_NOT_WRITTEN},
        way_out_case{"version_times_out",
                     with(one_loader,
                          [](auto& s) {
                              // The request goes out and its reply times out, which is the -7 on
                              // the console. The interface is held by then, so the full end of a
                              // pass follows, and the status is EXIT_NOT_WRITTEN rather than
                              // EXIT_USB_FAILURE.
                              s.transfer_faults = {{2, LIBUSB_ERROR_TIMEOUT}};
                          }),
                     {"hw", "257"},
                     "Found KALD12 (1:5)\nread error -7\nError in version command\n",
                     joined({DISCOVERY_OF_1_5, CONNECT_1_5, VERSION_EXCHANGE, END_OF_PASS_1_5}),
                     EXIT_NOT_WRITTEN}),
    testing_support::case_name{});

TEST_F(driver, writes_a_module_found_in_its_loader_in_one_pass) {
    // The loader reports revision 1.1 while the argument 258 is 0x0102, or 1.2. The two differ so
    // that the flash shows which one picks the image: the argument.
    EXPECT_EQ(run_program(bus_with({loader_module(0x0101)}), {"hw", "258"}), EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::console(), "Found KALD12 (1:5)\nVersion: frm:255.0, io:1.0 hw:1.1\n"
                                   "Ready to program! Press Enter to start\n" +
                                       stars(40) + "\nWrite complete. Reboot.\n");
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_2));
    const auto usb = fake_usb::usb_calls();
    EXPECT_EQ(std::ranges::count(usb, std::string("open 1:5")), 1);
    // The last four calls belong to the same device that was opened, so the final reset is not
    // followed by another look at the bus.
    EXPECT_EQ(calls(usb.end() - 4, usb.end()), END_OF_PASS_1_5);
}

TEST_F(driver, reports_a_device_whose_descriptor_cannot_be_read_only_before_the_module) {
    auto unreadable = other_device(0x1234, 0x5678, 3);
    unreadable.descriptor_fails = true;
    // The same unreadable device stands on both sides of the module. The search ends at the first
    // match, so the one behind it is not even asked for its descriptor.
    auto script = bus_with({unreadable, loader_module(), unreadable});
    script.devices[2].address = 9;
    // Without an hw argument the loader is refused after its version line, so only the beginning
    // of the console text is compared.
    run_program(script);
    EXPECT_TRUE(fake_usb::console().starts_with(
        "Failed to get device descriptor\nFound KALD12 (1:5)\nVersion:"));
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("get_device_descriptor 1:9")),
              0);
}

TEST_F(driver, serves_only_the_first_of_two_modules_in_list_order) {
    auto second = loader_module();
    second.address = 6;
    second.ports = {2};
    run_program(bus_with({loader_module(), second}), {"hw", "257"});
    EXPECT_TRUE(fake_usb::console().starts_with("Found KALD12 (1:5)\n"));
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    // An empty log means that no request reached the second module, which is a stronger statement
    // than its flash being unchanged.
    EXPECT_TRUE(fake_usb::module(1).log.empty());
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:6")), 0);
}

// A module that restarts into its loader comes back as a new device at a new address.
class reconnection : public driver {};

TEST_F(reconnection, finds_the_restarted_module_at_its_new_address_and_writes_it) {
    // No hw argument is given: revision 1.2 is learned while the module is operative and kept
    // across the restart, where it selects the image.
    EXPECT_EQ(run_program(bus_with({operative_module(0x0102)})), EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::console(),
              "Found KALD12 (1:5)\nVersion: frm:1.3, io:1.0 hw:1.2\n"
              "Device is not in frmloader mode! Hold the display touched and press Enter\n"
              "Version: frm:255.0, io:1.0 hw:1.2\nReady to program! Press Enter to start\n" +
                  stars(40) + "\nWrite complete. Reboot.\n");
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_2));

    const auto usb = fake_usb::usb_calls();
    // Bus and address of the old device are read before the new list is taken, so that a listed
    // device can be compared with them. The old reference must last until then, and it is given
    // back only after the new device has its own reference and the list is freed.
    const calls between_passes{"release_interface 0",
                               "close 1:5",
                               "get_bus_number 1:5",
                               "get_device_address 1:5",
                               "get_device_list",
                               "get_device_descriptor 1:6",
                               "get_bus_number 1:6",
                               "get_device_address 1:6",
                               "get_bus_number 1:6",
                               "get_port_numbers 1:6",
                               "ref 1:6",
                               "free_device_list 1",
                               "unref 1:5",
                               "open 1:6",
                               "set_configuration 1",
                               "claim_interface 0"};
    // std::search, not std::ranges::search: clang 14 cannot compile the latter with libstdc++ 12.
    const auto at =
        std::search(usb.begin(), usb.end(), between_passes.begin(), between_passes.end());
    EXPECT_NE(at, usb.end()) << "the old device is given up for the new one before the open";
    // The second pass has to give back 1:6, the device it took over, and not the one it started
    // with.
    EXPECT_EQ(calls(usb.end() - 4, usb.end()),
              (calls{"release_interface 0", "close 1:6", "unref 1:6", "exit"}));
}

TEST_F(reconnection, waits_for_a_module_that_comes_back_late) {
    auto late = operative_module();
    late.restart_ms = 8000; // 3 s after the program's own 5 s pause
    EXPECT_EQ(run_program(bus_with({late})), EXIT_WRITTEN);
    // The module is missing for 3000 ms after the fixed pause, which makes 30 waits of 100 ms.
    // Pauses and printed lines appear in calls() but not in usb_calls().
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("pause 100")), 30);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

TEST_F(reconnection, gives_up_after_ten_seconds_with_the_open_of_the_old_device) {
    auto lost = operative_module();
    // A negative time stands for a module that does not come back.
    lost.restart_ms = -1;
    EXPECT_EQ(run_program(bus_with({lost})), EXIT_USB_FAILURE);
    // The -4 is LIBUSB_ERROR_NO_DEVICE. When the search finds nothing the old device is opened
    // once more, so it is libusb that reports the loss.
    EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -4\n"))
        << fake_usb::console();
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("pause 100")),
              REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS);
    // One list for the first discovery, one for the look before any waiting, and one after each
    // wait.
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("get_device_list")),
              1 + 1 + (REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS));
    const auto usb = fake_usb::usb_calls();
    EXPECT_EQ(calls(usb.end() - 3, usb.end()), (calls{"open 1:5", "unref 1:5", "exit"}));
}

TEST_F(reconnection, leaves_a_second_module_at_another_port_alone_even_when_listed_first) {
    auto bystander = loader_module();
    bystander.address = 9;
    // The two paths differ only in their last port, so a comparison of the bus or of the first
    // port alone would take the wrong module.
    bystander.ports = {4, 2};
    auto served = operative_module();
    served.ports = {4, 1};
    EXPECT_EQ(run_program(bus_with({served, bystander})), EXIT_WRITTEN);
    // After its restart the served module is listed behind the bystander.
    EXPECT_TRUE(fake_usb::module(1).log.empty());
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:9")), 0);
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:6")), 1);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

TEST_F(reconnection, takes_the_first_module_when_the_port_path_cannot_be_read) {
    auto module = operative_module();
    // With no path to compare, the restarted module is accepted because no other one is attached.
    module.ports = {};
    EXPECT_EQ(run_program(bus_with({module})), EXIT_WRITTEN);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

TEST_F(reconnection, asks_again_when_the_module_restarts_in_its_application) {
    auto stubborn = operative_module();
    // The first reset finds the display untouched and leads back to the application; the second
    // finds it held and leads to the loader.
    stubborn.module.touch_from_reset = 2; // the display was not held at the first reset
    EXPECT_EQ(run_program(bus_with({stubborn})), EXIT_WRITTEN);
    const std::string prompt =
        "Device is not in frmloader mode! Hold the display touched and press Enter\n";
    EXPECT_TRUE(fake_usb::console().starts_with("Found KALD12 (1:5)\n"
                                                "Version: frm:1.3, io:1.0 hw:1.1\n" +
                                                prompt + "Version: frm:1.3, io:1.0 hw:1.1\n" +
                                                prompt + "Version: frm:255.0, io:1.0 hw:1.1\n"));
    // Each restart brings a new address, 1:5 to 1:6 to 1:7, so this open shows that the module was
    // followed through both.
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:7")), 1);
}

TEST_F(reconnection, a_refusal_after_the_restart_ends_with_status_1) {
    for (const std::uint16_t revision : {0x0000, 0x0103}) {
        // GoogleTest calls SetUp once per test, but this test runs the program twice. Without the
        // call the second round would start from the records of the first.
        SetUp();
        // The argument 257 names a supported revision, yet both rounds are refused: what the
        // operative module reports takes precedence over the command line.
        EXPECT_EQ(run_program(bus_with({operative_module(revision)}), {"hw", "257"}),
                  EXIT_NOT_WRITTEN);
        const char* line =
            revision == 0 ? "Unable to obtain hardware revision. Please start the program, when "
                            "the module is operative.\n"
                          : "Unsupported hardware version.\n";
        EXPECT_TRUE(fake_usb::console().ends_with(line)) << fake_usb::console();
        // TearDown looks only after the last round, so the first one is checked here.
        EXPECT_EQ(fake_usb::references_held(), 0);
    }
}

TEST_F(reconnection, an_open_that_fails_on_the_second_pass_ends_with_status_255) {
    auto script = bus_with({operative_module()});
    // Open number 2 is that of the restarted module; the first pass goes through undisturbed.
    script.open_faults = {{2, LIBUSB_ERROR_ACCESS}};
    EXPECT_EQ(run_program(script), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -3\n"));
    const auto usb = fake_usb::usb_calls();
    EXPECT_EQ(calls(usb.end() - 3, usb.end()), (calls{"open 1:6", "unref 1:6", "exit"}));
    // The line belongs to the first discovery, so finding the module again prints nothing of the
    // kind.
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("print Found KALD12 (1:5)\n")), 1);
}

// A module slow to leave the bus after its reset is still listed at its port for a while, as
// the device that was reset; that device is never taken for the module come back.
TEST_F(reconnection, never_takes_back_the_reset_device_while_it_is_slow_to_leave) {
    auto slow = operative_module();
    // In the first looks the old device is still listed at the right port, so the port alone
    // cannot identify the returned module. Its unchanged address is what tells the two apart.
    slow.module.leave_delay_ms = RESET_WAIT_MS + 600; // still there after the pause
    EXPECT_EQ(run_program(bus_with({slow})), EXIT_WRITTEN);
    const auto usb = fake_usb::usb_calls();
    EXPECT_EQ(std::ranges::count(usb, std::string("open 1:5")), 1) << "only the first pass";
    EXPECT_EQ(std::ranges::count(usb, std::string("open 1:6")), 1);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    // 600 ms until it leaves, 300 ms until it is back: nine looks of 100 ms.
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("pause 100")), 9);
}

TEST_F(reconnection, falls_back_to_the_reset_device_only_when_the_ten_seconds_are_over) {
    auto lingering = operative_module();
    lingering.module.leave_delay_ms = 60000; // it never leaves within the look
    // The run still ends with a written module, so a device that merely stayed on the bus is not
    // given up as lost.
    EXPECT_EQ(run_program(bus_with({lingering})), EXIT_WRITTEN);
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("pause 100")),
              REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS);
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:5")), 2)
        << "libusb has the last word on the old device";
}

TEST_F(reconnection, takes_the_module_back_at_once_after_a_reset_it_did_not_take) {
    auto script = bus_with({operative_module()});
    // Transfers 1 and 2 are the version exchange. The failed request is the -9 on the console, and
    // it does not end the run: the module is asked for its version again and gets another reset.
    script.transfer_faults = {{3, LIBUSB_ERROR_PIPE}}; // the first reset's request
    EXPECT_EQ(run_program(script), EXIT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().starts_with(
        "Found KALD12 (1:5)\nVersion: frm:1.3, io:1.0 hw:1.1\n"
        "Device is not in frmloader mode! Hold the display touched and press Enter\n"
        "write error -9\nError in reset command\nVersion: frm:1.3, io:1.0 hw:1.1\n"));
    const auto usb = fake_usb::usb_calls();
    // The open follows the close directly, with no unref or list in between: the reference from
    // the first pass is kept and used again.
    const calls between_passes{"release_interface 0", "close 1:5", "open 1:5"};
    EXPECT_NE(std::search(usb.begin(), usb.end(), between_passes.begin(), between_passes.end()),
              usb.end())
        << "no look at the bus for a module that never left";
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("pause 100")), 0);
}

// Without a port path a module cannot be told from another one: it is served again only when
// it is the only module attached.
TEST_F(reconnection, does_not_serve_a_module_of_unknown_port_beside_another_module) {
    auto served = operative_module();
    served.ports = {};
    auto bystander = loader_module();
    bystander.address = 9;
    bystander.ports = {2};
    // The served module does return, at 1:6, but with the bystander at 1:9 there are two
    // candidates and no path to choose by. Neither is opened, and the open of the departed 1:5
    // ends the run.
    EXPECT_EQ(run_program(bus_with({served, bystander})), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with("Enter\nFailed to connect. Error: -4\n"))
        << fake_usb::console();
    EXPECT_TRUE(fake_usb::module(1).log.empty()) << "the bystander is never sent anything";
    const auto usb = fake_usb::usb_calls();
    EXPECT_EQ(std::ranges::count(usb, std::string("open 1:9")), 0);
    EXPECT_EQ(std::ranges::count(usb, std::string("open 1:6")), 0);
}

TEST_F(reconnection, serves_a_module_of_unknown_port_that_is_alone_once_the_reset_device_left) {
    auto alone = operative_module();
    alone.ports = {};
    // For the first 500 ms of looking the old device is the only module listed. Being alone must
    // not be enough to accept it, which the single open of 1:5 confirms.
    alone.module.leave_delay_ms = RESET_WAIT_MS + 500;
    EXPECT_EQ(run_program(bus_with({alone})), EXIT_WRITTEN);
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:5")), 1);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

// Hotplug events can be lost (udev's socket overflows when a hub full of modules resets at
// once): libusb's running context then never lists the returned module. Before the search gives
// up, it looks once through a context of its own, started then, which scans the bus; the module
// is served through that context, which is ended once the module is given back.
class missed_event : public driver {
  protected:
    static long count(const std::string& call) {
        return std::ranges::count(fake_usb::usb_calls(), call);
    }
    // The position of the last call of that name.
    static std::ptrdiff_t last(const std::string& call) {
        const auto& usb = fake_usb::usb_calls();
        const auto found = std::find(usb.rbegin(), usb.rend(), call);
        return found == usb.rend() ? -1 : usb.rend() - found - 1;
    }
};

TEST_F(missed_event, the_returned_module_is_found_through_a_context_of_its_own_and_written) {
    auto module = operative_module();
    module.missed_arrivals = {2}; // its return in its loader
    EXPECT_EQ(run_program(bus_with({module})), EXIT_WRITTEN);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    EXPECT_EQ(count("init context"), 1);
    EXPECT_EQ(count("get_device_list context"), 1);
    EXPECT_EQ(count("exit context"), 1);
    EXPECT_EQ(std::ranges::count(fake_usb::calls(), std::string("pause 100")),
              REDISCOVERY_TIMEOUT_MS / REDISCOVERY_INTERVAL_MS)
        << "the default context looked for the whole search first";
    EXPECT_LT(last("unref 1:6"), last("exit context")) << "its device goes back before it ends";
    EXPECT_LT(last("exit context"), last("exit"));
}

TEST_F(missed_event, a_second_search_ends_the_first_context_once_its_device_is_given_up) {
    auto module = operative_module();
    module.missed_arrivals = {2, 3}; // its return in its loader, and after its reboot
    EXPECT_EQ(run_program(bus_with({module}), {"--check-reboot"}), EXIT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().ends_with("Version: frm:1.3, io:1.0 hw:1.1\n"))
        << fake_usb::console();
    EXPECT_EQ(count("init context"), 2);
    EXPECT_EQ(count("exit context"), 2);
}

TEST_F(missed_event, the_last_look_still_takes_no_module_at_another_port) {
    auto served = operative_module();
    served.ports = {2};
    served.restart_ms = -1;
    auto other = loader_module();
    other.address = 9;
    other.ports = {3};
    other.arrives_ms = 1000;     // plugged in during the pause
    other.missed_arrivals = {1}; // and never announced
    EXPECT_EQ(run_program(bus_with({served, other})), EXIT_USB_FAILURE);
    EXPECT_TRUE(fake_usb::console().ends_with("Failed to connect. Error: -4\n"))
        << fake_usb::console();
    EXPECT_EQ(count("init context"), 1);
    EXPECT_EQ(count("exit context"), 1);
    EXPECT_TRUE(fake_usb::module(1).log.empty());
    EXPECT_EQ(count("open 1:9"), 0);
}

// The module served after a reset is the run's from then on: a module of unknown port that needs
// a second reset (the display was not held at the first) is found again after that one too.
TEST_F(reconnection, serves_a_module_of_unknown_port_again_after_a_second_reset) {
    auto alone = operative_module();
    alone.ports = {};
    alone.module.touch_from_reset = 2;
    EXPECT_EQ(run_program(bus_with({alone})), EXIT_WRITTEN);
    EXPECT_EQ(std::ranges::count(fake_usb::usb_calls(), std::string("open 1:7")), 1);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

// With input at its end nobody can hold the display or press Enter: the run stops instead of
// resetting the module again and again.
class unattended : public driver {
  protected:
    static constexpr const char* PROMPT =
        "Device is not in frmloader mode! Hold the display touched and press Enter\n";
    static constexpr const char* STOP = "Stopped: the module did not restart in its loader. Is "
                                        "the display held touched? No input is left to ask "
                                        "again.\n";

    // Counts what arrived at the module. A reset request that the script made fail is not in this
    // log, so tests that need the attempts look at fake_usb::transfers() instead.
    static long resets_received() {
        return std::ranges::count_if(fake_usb::module(0).log, [](const auto& request) {
            return request.command == kald12_model::RESET_COMMAND;
        });
    }
};

TEST_F(unattended, stops_when_the_module_comes_back_from_a_reset_it_took_in_its_application) {
    auto untouched = operative_module();
    // Zero means that no reset finds the display held, so the module would return to its
    // application however often it was tried.
    untouched.module.touch_from_reset = 0; // the display is never held
    auto script = bus_with({untouched});
    script.input_at_end = true;
    EXPECT_EQ(run_program(script), EXIT_NOT_WRITTEN);
    const std::string version = "Version: frm:1.3, io:1.0 hw:1.1\n";
    EXPECT_EQ(fake_usb::console(),
              "Found KALD12 (1:5)\n" + version + PROMPT + version + PROMPT + STOP);
    // A reset that was taken and led back to the application is not repeated without an operator,
    // as another one would end the same way.
    EXPECT_EQ(resets_received(), 1);
}

TEST_F(unattended, tries_a_reset_that_was_not_taken_again_but_sends_three_at_most) {
    auto script = bus_with({operative_module()});
    script.input_at_end = true;
    // A pass that ends in a failed reset uses three transfers, two for the version and one for the
    // reset, so the resets are numbers 3, 6 and 9. Number 12 would be a fourth; its fault is in
    // place, but the run stops after transfer 11.
    script.transfer_faults = {{3, LIBUSB_ERROR_PIPE},
                              {6, LIBUSB_ERROR_PIPE},
                              {9, LIBUSB_ERROR_PIPE},
                              {12, LIBUSB_ERROR_PIPE}};
    EXPECT_EQ(run_program(script), EXIT_NOT_WRITTEN);
    const std::string pass = std::string("Version: frm:1.3, io:1.0 hw:1.1\n") + PROMPT +
                             "write error -9\nError in reset command\n";
    // The fourth pass still reads the version and prints the prompt, since the decision to stop
    // comes where the next reset would be sent.
    EXPECT_EQ(fake_usb::console(), "Found KALD12 (1:5)\n" + pass + pass + pass +
                                       "Version: frm:1.3, io:1.0 hw:1.1\n" + PROMPT + STOP);
    // The transfer record includes attempts that failed, which the module's own log lacks. The
    // bytes 02 00 on endpoint 1 are the reset request.
    const auto resets_tried = std::ranges::count_if(fake_usb::transfers(), [](const auto& t) {
        return t.endpoint == 0x01 && t.bytes == testing_support::bytes({0x02, 0x00});
    });
    EXPECT_EQ(resets_tried, 3);
}

TEST_F(unattended, a_reset_taken_at_the_third_try_still_leads_to_the_write) {
    auto script = bus_with({operative_module()});
    script.input_at_end = true;
    // The third reset is transfer 9 and has no fault. Ended input does not hold back the write
    // itself: the prompt to press Enter before programming is passed and the image goes in.
    script.transfer_faults = {{3, LIBUSB_ERROR_PIPE}, {6, LIBUSB_ERROR_PIPE}};
    EXPECT_EQ(run_program(script), EXIT_WRITTEN);
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

TEST_F(unattended, at_a_terminal_the_operator_is_asked_as_often_as_it_takes) {
    // input_at_end is left as it is by default, which makes this the counterpart of the three-try
    // limit with the same four faults.
    auto script = bus_with({operative_module()});
    script.transfer_faults = {{3, LIBUSB_ERROR_PIPE},
                              {6, LIBUSB_ERROR_PIPE},
                              {9, LIBUSB_ERROR_PIPE},
                              {12, LIBUSB_ERROR_PIPE}};
    EXPECT_EQ(run_program(script), EXIT_WRITTEN);
    // The four resets that failed did not reach the module and are not counted, although each of
    // them cost the operator a prompt.
    EXPECT_EQ(resets_received(), 1 + 1) << "the fifth reset, then the final one";
    EXPECT_EQ(fake_usb::console().find("Stopped:"), std::string::npos);
}

} // namespace
