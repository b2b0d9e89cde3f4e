#include "main/driver.h"

#include <libusb.h>

#include "loader/loader.h"
#include "main/command_line.h"
#include "platform/console.h"
#include "platform/interruption.h"
#include "update/program_device.h"
#include "usb/module_discovery.h"
#include "usb/module_identity.h"

namespace {

// The last two releases of every way out once the module is found, in reverse order of taking.
int give_back(libusb_device* module, int status) {
    libusb_unref_device(module);
    libusb_exit(nullptr);
    return status;
}

void close_handle() {
    libusb_close(device_handle);
    device_handle = nullptr;
}

// Opens the module into device_handle, selects its configuration and claims its interface.
// On a failure it prints its line, closes what it opened and returns false.
bool connect(libusb_device* module) {
    const int opened = libusb_open(module, &device_handle);
    if (opened != 0) {
        console_print("Failed to connect. Error: %d\n", opened);
        return false;
    }
    if (libusb_set_configuration(device_handle, USB_CONFIGURATION) != 0) {
        console_print("Failed to connect\n");
        close_handle();
        return false;
    }
    if (libusb_claim_interface(device_handle, USB_INTERFACE) != 0) {
        console_print("Failed to interface device\n");
        close_handle();
        return false;
    }
    return true;
}

} // namespace

int run_updater(int argc, const char* const* argv) {
    scan_command_line(argc, argv);

    if (libusb_init(nullptr) < 0) {
        console_print("Error in usb communication init\n");
        return EXIT_USB_FAILURE;
    }
    const discovery found = discover_module();
    if (found.outcome != discovery_outcome::found) {
        libusb_exit(nullptr);
        return found.outcome == discovery_outcome::list_failed ? EXIT_USB_FAILURE
                                                               : EXIT_NOT_WRITTEN;
    }

    libusb_device* module = found.module;
    update_progress progress;
    for (bool reconnecting = false;; reconnecting = true) {
        if (reconnecting) {
            module = find_module_again(module, found, progress.last_reset_taken);
            if (pending_interruption()) {
                print_interruption(progress);
                return give_back(module, RUN_INTERRUPTED);
            }
        }
        if (!connect(module)) {
            return give_back(module, EXIT_USB_FAILURE);
        }

        const program_result result = program_device(progress);
        // Once the image is written nothing is left to protect, and the run ends as written.
        const bool interrupted = result != program_result::written && pending_interruption();
        if (interrupted) {
            print_interruption(progress);
        }

        libusb_release_interface(device_handle, USB_INTERFACE);
        close_handle();
        if (interrupted) {
            return give_back(module, RUN_INTERRUPTED);
        }
        if (result != program_result::reconnect) {
            const bool written = result == program_result::written;
            return give_back(module, written ? EXIT_WRITTEN : EXIT_NOT_WRITTEN);
        }
    }
}
