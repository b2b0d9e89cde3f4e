// The page's USB edge: the module's WebUSB device, chosen, opened and given back by the page's
// script (page/page.js), in place of the driver's libusb calls.
#pragma once

#include <cstdint>

// The run's module, by the program's rule (web/edge/page_module_choice.cpp): the one module that
// the browser grants the page, or else the operator's choice in the browser's chooser, filtered
// to the module's ids. False when there is none. From here to the run's end the page watches
// every module that the browser shows it.
bool web_choose_module(std::uint16_t vendor, std::uint16_t product);
// After a reset that the module took: looks for it every interval_ms as a new device, and takes
// it by itself only while no other module could be it; meanwhile one click lets the operator
// choose it in the chooser, the only way once another module was seen. Gives up after look_ms,
// as the program does, unless the operator has the chooser open then. False when nothing was
// found or chosen; the old device then stays, and its open says what the browser says.
bool web_find_module_again(int look_ms, int interval_ms);
// Opens the module, selects its configuration and claims its interface. 0, or where it failed:
// the open (with libusb's code for the browser's reason), the configuration or the claim.
struct web_connection {
    enum class failure { none, open, configuration, claim } failed = failure::none;
    int open_error = 0;
};
web_connection web_connect(int configuration, int interface_number);
// Releases the interface and closes the device; failures change nothing now.
void web_disconnect(int interface_number);
