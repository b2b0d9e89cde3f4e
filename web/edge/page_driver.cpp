// The page's entry: the same update as the program's connection loop, one run per start at the
// page. The module is chosen by the program's rule over the devices the browser grants, or in
// the browser's chooser; the revision for a module left in its loader comes from the page's
// list, which its address (index.html?hw=258) or the module itself may have set, read whole by
// the program's own command-line scan, so that "hw" means the same in both.
#include <array>
#include <string>

#include "edge/page_console.h"
#include "edge/webusb.h"
#include "firmware/firmware_images.h"
#include "main/command_line.h"
#include "platform/console.h"
#include "update/program_device.h"
#include "usb/module_discovery.h"
#include "usb/module_identity.h"

namespace {

// The port that the page's lines name: a browser tells none, and the page's lock is one for all
// its tabs (page_lock_module).
constexpr const char* PAGE_PORT_NAME = "WebUSB";

// The list's choice as the argument after "hw", whole: the page holds it as text of any length
// (an address may carry one), and only the program's scan says what it means.
void take_revision_choice() {
    hw_revision = 0;
    std::string revision(static_cast<std::size_t>(page_revision_length()), '\0');
    page_revision_choice(revision.data(), static_cast<int>(revision.size()) + 1);
    if (!revision.empty()) {
        const std::array<const char*, 3> arguments{"kald12-update", "hw", revision.c_str()};
        scan_command_line(static_cast<int>(arguments.size()), arguments.data());
    }
}

// What the run learned and where it stopped, for the page to remember and to point to.
void tell_the_page(const update_facts& facts, program_result result) {
    if (facts.application.known) {
        page_learned_revision(facts.application.hw);
    }
    // The loader answered and no revision was known: the program's line says to start it with
    // the module operative, which a module in its loader is not; the page's list can say it.
    if (result == program_result::stopped && facts.stage == module_stage::in_loader &&
        hw_revision == 0) {
        page_point_to_revision_list();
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
    if (!page_lock_module()) {
        console_print("The module at port %s is being updated by another kald12-update\n",
                      PAGE_PORT_NAME);
        return "stopped";
    }
    update_facts facts;
    for (bool reconnecting = false;; reconnecting = true) {
        if (reconnecting && facts.last_reset_taken) {
            web_find_module_again(REDISCOVERY_TIMEOUT_MS, REDISCOVERY_INTERVAL_MS);
        }
        if (!connect()) {
            return "stopped";
        }
        const program_result result = program_device(facts);
        web_disconnect(USB_INTERFACE);
        tell_the_page(facts, result);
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
