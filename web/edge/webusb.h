// The page's USB edge: the module's WebUSB device, chosen, opened and given back by the page's
// script (page/page.js), in place of the driver's libusb calls.
#pragma once

#include <cstdint>

// Takes the module that the browser already grants the page, or asks the operator to choose it
// in the browser's chooser, filtered to the module's ids. False when there is none.
bool web_choose_module(std::uint16_t vendor, std::uint16_t product);
// After a reset that the module took: looks for it as a new device, by itself where the browser
// keeps the permission, and meanwhile offers the operator one click to choose it again. False
// when neither found it; the old device then stays, and its open says what the browser says.
bool web_find_module_again(std::uint16_t vendor, std::uint16_t product, int look_ms,
                           int interval_ms);
// Opens the module, selects its configuration and claims its interface. 0, or where it failed:
// the open (with libusb's code for the browser's reason), the configuration or the claim.
struct web_connection {
    enum class failure { none, open, configuration, claim } failed = failure::none;
    int open_error = 0;
};
web_connection web_connect(int configuration, int interface_number);
// Releases the interface and closes the device; failures change nothing now.
void web_disconnect(int interface_number);
