#include "main/driver.h"

#include <libusb.h>

#include "loader/loader.h"
#include "main/command_line.h"
#include "platform/console.h"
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

int close_and_give_back(libusb_device* module) {
    libusb_close(device_handle);
    device_handle = nullptr;
    return give_back(module, EXIT_USB_FAILURE);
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
    for (bool reconnecting = false;; reconnecting = true) {
        if (reconnecting) {
            module = find_module_again(module, found.port);
        }
        const int opened = libusb_open(module, &device_handle);
        if (opened != 0) {
            console_print("Failed to connect. Error: %d\n", opened);
            return give_back(module, EXIT_USB_FAILURE);
        }
        if (libusb_set_configuration(device_handle, USB_CONFIGURATION) != 0) {
            console_print("Failed to connect\n");
            return close_and_give_back(module);
        }
        if (libusb_claim_interface(device_handle, USB_INTERFACE) != 0) {
            console_print("Failed to interface device\n");
            return close_and_give_back(module);
        }

        const program_result result = program_device();

        libusb_release_interface(device_handle, USB_INTERFACE);
        libusb_close(device_handle);
        device_handle = nullptr;
        if (result != program_result::reconnect) {
            const bool written = result == program_result::written;
            return give_back(module, written ? EXIT_WRITTEN : EXIT_NOT_WRITTEN);
        }
    }
}
