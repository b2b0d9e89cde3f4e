// The page's entry: the same update as the program's connection loop, one run per start at the
// page. The module is chosen in the browser instead of listed; the revision for a module left
// in its loader comes from the page's choice or its address (index.html?hw=258), read by the
// program's own command-line scan, so that "hw" means the same in both.
#include <array>

#include "edge/page_console.h"
#include "edge/webusb.h"
#include "firmware/firmware_images.h"
#include "main/command_line.h"
#include "platform/console.h"
#include "update/program_device.h"
#include "usb/module_discovery.h"
#include "usb/module_identity.h"

namespace {

// Room for the number that follows "hw"; a longer text is cut, as no revision is that long.
constexpr int REVISION_TEXT_SIZE = 16;

void take_revision_choice() {
    hw_revision = 0;
    std::array<char, REVISION_TEXT_SIZE> revision{};
    page_revision_choice(revision.data(), REVISION_TEXT_SIZE);
    if (revision.front() != '\0') {
        const std::array<const char*, 3> arguments{"kald12-update", "hw", revision.data()};
        scan_command_line(static_cast<int>(arguments.size()), arguments.data());
    }
}

// Opens the module as the program's driver does, with its lines for each failure.
bool connect() {
    const web_connection connection = web_connect(USB_CONFIGURATION, USB_INTERFACE);
    switch (connection.failed) {
    case web_connection::failure::none:
        return true;
    case web_connection::failure::open:
        console_print("Failed to connect. Error: %d\n", connection.open_error);
        break;
    case web_connection::failure::configuration:
        console_print("Failed to connect\n");
        break;
    case web_connection::failure::claim:
        console_print("Failed to interface device\n");
        break;
    }
    return false;
}

// One run: the passes of the connection loop until the job is over.
const char* run_update() {
    take_revision_choice();
    if (!web_choose_module(VENDOR_ID, PRODUCT_ID)) {
        console_print("No connected device\n");
        return "stopped";
    }
    // A browser tells neither the bus nor the address of a device.
    console_print("Found KALD12 (WebUSB)\n");
    update_facts facts;
    for (bool reconnecting = false;; reconnecting = true) {
        if (reconnecting && facts.last_reset_taken) {
            web_find_module_again(VENDOR_ID, PRODUCT_ID, REDISCOVERY_TIMEOUT_MS,
                                  REDISCOVERY_INTERVAL_MS);
        }
        if (!connect()) {
            return "stopped";
        }
        const program_result result = program_device(facts);
        web_disconnect(USB_INTERFACE);
        if (result == program_result::written) {
            return "written";
        }
        if (result == program_result::stopped) {
            return "stopped";
        }
    }
}

} // namespace

int main() {
    if (carries_stand_in_images()) {
        page_warning(STAND_IN_WARNING);
    }
    for (bool first = true;; first = false) {
        page_wait_for_start(first);
        page_run_ended(run_update());
    }
}
