#include "main/driver.h"

#include <algorithm>
#include <span>
#include <string_view>

#include <libusb.h>

#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "main/command_line.h"
#include "main/run_record.h"
#include "main/usage.h"
#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/module_lock.h"
#include "platform/monotonic_clock.h"
#include "platform/record_file.h"
#include "platform/said_lines.h"
#include "platform/standard_error.h"
#include "platform/usb_platform.h"
#include "update/finish_command.h"
#include "update/program_device.h"
#include "usb/module_discovery.h"
#include "usb/module_identity.h"
#include "usb/port_name.h"

namespace {

// What one update run holds and learns, from discovery to its end.
struct update_run {
    const command_options& options;
    run_record& record;
    libusb_device* module = nullptr;
    libusb_device* controller = nullptr; // where bus numbers do not name it (discovery.controller)
    module_lock lock;
    module_search search; // what the run has seen of the modules since it chose its own
    // A libusb context of the run's own, where the module was found again through it after
    // the default context missed its return; null otherwise.
    libusb_context* fresh_context = nullptr;
};

// Ends the run with a result for its record.
int ended(update_run& run, run_result result, int status) {
    run.record.result = result;
    return status;
}

// The last releases of every way out once the module is found, in reverse order of taking.
int give_back(update_run& run, run_result result, int status) {
    libusb_unref_device(run.module);
    if (run.controller != nullptr) {
        libusb_unref_device(run.controller);
    }
    release_module_lock(run.lock);
    if (run.fresh_context != nullptr) {
        libusb_exit(run.fresh_context);
    }
    libusb_exit(nullptr);
    return ended(run, result, status);
}

// One run per module: the lock named by its port is held until the run ends. Says why when it
// cannot be taken.
lock_outcome lock_module(update_run& run, const module_port& port) {
    const port_name name = name_of_port(port);
    const lock_outcome outcome = take_module_lock(name.data(), run.lock);
    if (outcome == lock_outcome::busy) {
        console_print("The module at port %s is being updated by another kald12-update\n",
                      name.data());
    } else if (outcome == lock_outcome::unavailable) {
        console_print("Cannot lock the module at port %s: %s\n", name.data(), lock_problem());
    }
    return outcome;
}

// Configures and claims the module just opened into device_handle; quiet when asked, as the
// reboot check is. False after the handle was closed again.
bool configure(bool quiet) {
    if (libusb_set_configuration(device_handle, USB_CONFIGURATION) != 0) {
        if (!quiet) {
            console_print("Failed to connect\n");
        }
    } else if (libusb_claim_interface(device_handle, USB_INTERFACE) != 0) {
        if (!quiet) {
            console_print("Failed to interface device\n");
        }
    } else {
        return true;
    }
    libusb_close(device_handle);
    device_handle = nullptr;
    return false;
}

// The first open of the module found: into device_handle, configured and claimed, each failure
// said. False after the handle was closed again.
bool connect(libusb_device* module) {
    const int failure = libusb_open(module, &device_handle);
    if (failure != 0) {
        console_print("Failed to connect. Error: %d\n", failure);
        return false;
    }
    return configure(false);
}

// Whether an open failed for want of a driver that the system is yet to bind to the device.
bool wants_driver(int open_result) {
    return usb_drivers_bound_per_device() &&
           (open_result == LIBUSB_ERROR_NOT_SUPPORTED || open_result == LIBUSB_ERROR_NOT_FOUND);
}

// Whether an open of a device listed already failed because the system has not started its
// driver yet.
bool driver_starting(int open_result) {
    return usb_lists_devices_before_they_open() &&
           (open_result == LIBUSB_ERROR_NO_DEVICE || open_result == LIBUSB_ERROR_IO);
}

// On Windows, where the loader is a device of its own that needs its own WinUSB binding.
void print_bind_hint(const update_facts& facts) {
    if (!finishable(hw_revision)) {
        console_print("Bind WinUSB to the module in its loader (a driver installer such as Zadig "
                      "covers both modes)\n");
        return;
    }
    console_print("Bind WinUSB to the module in its loader (a driver installer such as Zadig "
                  "covers both modes), then run: %s\n",
                  finish_command_for(facts.port, hw_revision).data());
}

// After "No connected device": where drivers are bound per device, a module that Windows sees
// without its driver is not listed at all, and the place to see it is the Device Manager.
void print_unlisted_module_hint() {
    if (usb_drivers_bound_per_device()) {
        error_print("kald12-update: a module without the WinUSB driver is not listed: look for it "
                    "in the Device Manager, and bind WinUSB to it in its application firmware "
                    "(see README.txt)\n");
    }
}

enum class reconnection { connected, failed, interrupted };

// After a reset: the module looked for again and connected. A module back whose open fails
// for want of a driver (where drivers are bound per device), or while its driver starts (where
// devices are listed before they open), is looked for and opened again until the same deadline,
// so that a driver that is in by then is used. Where drivers are bound per device, a module in
// its loader without any driver is not listed at all: a search that did not find it ends with
// the same hint as one whose open wanted a driver.
reconnection reconnect(update_run& run, bool reset_taken, bool quiet) {
    const long long deadline = rediscovery_deadline();
    for (;;) {
        const module_return found =
            find_module_again(run.module, run.search, reset_taken, deadline, run.fresh_context);
        run.module = found.device;
        if (pending_interruption()) {
            return reconnection::interrupted;
        }
        const int failure = libusb_open(run.module, &device_handle);
        if (failure == 0) {
            return configure(quiet) ? reconnection::connected : reconnection::failed;
        }
        const bool driver_wanted = wants_driver(failure);
        if ((driver_wanted || driver_starting(failure)) && monotonic_ms() < deadline) {
            if (!pause_ms(REDISCOVERY_INTERVAL_MS)) {
                return reconnection::interrupted;
            }
            continue;
        }
        if (!quiet) {
            console_print("Failed to connect. Error: %d\n", failure);
            if (driver_wanted || (!found.back && usb_drivers_bound_per_device())) {
                print_bind_hint(run.record.facts);
            }
        }
        return reconnection::failed;
    }
}

void disconnect() {
    libusb_release_interface(device_handle, USB_INTERFACE);
    libusb_close(device_handle);
    device_handle = nullptr;
}

enum class reboot_check { confirmed, not_confirmed, interrupted };

// After the final reset: the module is looked for at its port as after every reset, and must
// answer from its application firmware. An interruption that cut the look or the check short
// says nothing of the module, which was written and reset as it should be.
reboot_check check_reboot(update_run& run) {
    bool confirmed = false;
    if (reconnect(run, true, true) == reconnection::connected) {
        confirmed = confirm_new_firmware(run.record.facts);
        disconnect();
    }
    if (confirmed) {
        return reboot_check::confirmed;
    }
    if (pending_interruption()) {
        print_interruption(run.record.facts);
        return reboot_check::interrupted;
    }
    console_print("Reboot not confirmed: the module did not answer from its new firmware\n");
    return reboot_check::not_confirmed;
}

// The passes of the connection loop, from the first open of the module found to the end of the
// run, with everything given back.
int serve(update_run& run) {
    update_facts& facts = run.record.facts;
    for (bool reconnecting = false;; reconnecting = true) {
        reconnection connected = reconnection::connected;
        if (reconnecting) {
            connected = reconnect(run, facts.last_reset_taken, false);
        } else if (!connect(run.module)) {
            connected = reconnection::failed;
        }
        if (connected == reconnection::interrupted) {
            print_interruption(facts);
            return give_back(run, run_result::interrupted, RUN_INTERRUPTED);
        }
        if (connected == reconnection::failed) {
            print_way_to_finish(facts);
            return give_back(run, run_result::usb_failure, EXIT_USB_FAILURE);
        }
        const program_result result = program_device(facts);
        // Once the image is written nothing is left to protect, and the run ends as written.
        const bool interrupted = result != program_result::written && pending_interruption();
        if (interrupted) {
            print_interruption(facts);
        }
        disconnect();
        if (interrupted) {
            return give_back(run, run_result::interrupted, RUN_INTERRUPTED);
        }
        if (result == program_result::stopped) {
            print_way_to_finish(facts);
            return give_back(run, run_result::stopped, EXIT_NOT_WRITTEN);
        }
        if (result == program_result::written) {
            break;
        }
    }
    if (!run.options.check_reboot) {
        return give_back(run, run_result::written, EXIT_WRITTEN);
    }
    switch (check_reboot(run)) {
    case reboot_check::confirmed:
        run.record.reboot_checked = true;
        return give_back(run, run_result::written, EXIT_WRITTEN);
    case reboot_check::not_confirmed:
        return give_back(run, run_result::written, EXIT_NOT_WRITTEN);
    case reboot_check::interrupted:
        break;
    }
    return give_back(run, run_result::interrupted, RUN_INTERRUPTED);
}

// libusb's start, the module's discovery and its lock, then the passes.
int update(update_run& run) {
    keep_interruption_line(run.record.facts);
    if (libusb_init(nullptr) < 0) {
        console_print("Error in usb communication init\n");
        return ended(run, run_result::usb_failure, EXIT_USB_FAILURE);
    }
    const discovery found = discover_module(run.options.port_given ? &run.options.port : nullptr);
    if (found.outcome == discovery_outcome::not_found) {
        print_unlisted_module_hint();
    }
    if (found.outcome != discovery_outcome::found) {
        libusb_exit(nullptr);
        return found.outcome == discovery_outcome::list_failed
                   ? ended(run, run_result::usb_failure, EXIT_USB_FAILURE)
                   : ended(run, run_result::no_device, EXIT_NOT_WRITTEN);
    }
    run.module = found.module;
    run.controller = found.controller;
    run.search = found.search;
    run.record.facts.port = found.port;
    if (const lock_outcome locked = lock_module(run, found.port); locked != lock_outcome::taken) {
        const bool busy = locked == lock_outcome::busy;
        return give_back(run, busy ? run_result::busy : run_result::usb_failure, EXIT_USB_FAILURE);
    }
    return serve(run);
}

// The last line the program said, on either stream: the progress marks that a failure line
// ends are none of it.
std::string_view last_line_without_marks() {
    std::string_view line = last_said_line();
    line.remove_prefix(std::min(line.find_first_not_of(PROGRESS_MARK), line.size()));
    return line;
}

// Appends the run's record to the file opened at the start; a record that cannot be written
// turns a success into EXIT_NOT_RECORDED and leaves every other status as it was.
int report(const char* file, record_file& output, run_record& record, int status) {
    record.time = utc_now();
    // The status the record states is the one the run ends with once the record is written;
    // an interrupted run ends by its signal, with the status a shell then sees.
    record.exit_status = status == RUN_INTERRUPTED ? interruption_status() : status;
    if (const std::string_view said = last_line_without_marks();
        status != EXIT_WRITTEN && !said.empty()) {
        record.message = said;
    }
    record_text text{};
    const std::span<const char> line = format_run_record(record, text);
    if (line.empty()) {
        close_record_file(output);
        error_print("kald12-update: cannot write the report to %s: the record is longer than "
                    "%d bytes\n",
                    file, static_cast<int>(text.size()));
    } else if (append_record(output, line)) {
        return status;
    } else {
        error_print("kald12-update: cannot write the report to %s: %s\n", file, record_problem());
    }
    return status == EXIT_WRITTEN ? EXIT_NOT_RECORDED : status;
}

// --list: every attached module by port, nothing opened.
int list_attached_modules() {
    if (libusb_init(nullptr) < 0) {
        console_print("Error in usb communication init\n");
        return EXIT_USB_FAILURE;
    }
    module_listing listing;
    list_modules(listing);
    libusb_exit(nullptr);
    if (listing.list_failed) {
        return EXIT_USB_FAILURE;
    }
    if (listing.count == 0) {
        console_print("No connected device\n");
        print_unlisted_module_hint();
    }
    for (const listed_module& listed : std::span(listing.modules).first(listing.count)) {
        console_print("%s KALD12 (%d:%d)\n", name_of_port(listed.port).data(), listed.bus,
                      listed.address);
    }
    return EXIT_WRITTEN;
}

} // namespace

bool open_report(const char* file, record_file& output) {
    if (open_record_file(file, output)) {
        return true;
    }
    error_print("kald12-update: cannot write the report to %s: %s\n", file, record_problem());
    return false;
}

void warn_of_stand_in_images() {
    if (carries_stand_in_images()) {
        error_print("kald12-update: this build carries stand-in images, not real firmware: for "
                    "trying and testing only\n");
    }
}

int station_unavailable() {
    error_print("kald12-update: --station is not available on this system yet: run one copy per "
                "port (see the README)\n");
    return EXIT_USAGE;
}

int run_updater(int argc, const char* const* argv) {
    const command_options options = parse_command_line(argc, argv);
    switch (options.action) {
    case command_action::usage_error:
        error_print("kald12-update: %s: %s; usage: %s (see --help)\n", options.argument,
                    options.problem, SYNOPSIS);
        return EXIT_USAGE;
    case command_action::help:
        print_help();
        return EXIT_WRITTEN;
    case command_action::version:
        print_version();
        return EXIT_WRITTEN;
    case command_action::list:
        return list_attached_modules();
    case command_action::station:
        return station_unavailable();
    case command_action::update:
        break;
    }
    // The record file is opened before the module is touched: a run whose record could not be
    // written is not started, and there is nowhere to record that.
    record_file output;
    if (options.report != nullptr && !open_report(options.report, output)) {
        return EXIT_USAGE;
    }
    // A station's unit leaves the warning to its station, which says it once.
    if (options.station_unit == 0) {
        warn_of_stand_in_images();
    }
    scan_command_line(argc, argv);
    run_record record;
    record.station_unit = options.station_unit;
    record.station_start = options.station_start;
    update_run run{options, record, nullptr, nullptr, {}, {}, nullptr};
    const int status = update(run);
    return options.report != nullptr ? report(options.report, output, record, status) : status;
}
