// The bulk transfer and the module's device over WebUSB. Each call waits on the browser's
// promise as a plain blocking call (Asyncify), so the loader's code above stays as it is.
#include "edge/webusb.h"

#include <emscripten.h>

#include <libusb.h>

// The JavaScript halves live in page/page.js, which the build puts in front of the generated
// script; each returns a number the C++ side reads as libusb would report it.
EM_ASYNC_JS(int, js_bulk_transfer,
            (int endpoint, unsigned char* data, int length, int* actual_length, int timeout), {
                return await kald12Page.bulkTransfer(endpoint, data, length, actual_length,
                                                     timeout);
            });
EM_ASYNC_JS(int, js_choose_module, (int vendor, int product),
            { return await kald12Page.chooseModule(vendor, product); });
EM_ASYNC_JS(int, js_find_module_again, (int vendor, int product, int look_ms, int interval_ms),
            { return await kald12Page.findModuleAgain(vendor, product, look_ms, interval_ms); });
EM_ASYNC_JS(int, js_open, (), { return await kald12Page.open(); });
EM_ASYNC_JS(int, js_select_configuration, (int configuration),
            { return await kald12Page.selectConfiguration(configuration); });
EM_ASYNC_JS(int, js_claim_interface, (int interface_number),
            { return await kald12Page.claimInterface(interface_number); });
EM_ASYNC_JS(void, js_close, (int interface_number), { await kald12Page.close(interface_number); });

// The handle the loader's exchanges are given: the page has one device open at a time, which
// the script holds, so the handle only tells an open module from none.
struct libusb_device_handle {};
namespace {
libusb_device_handle open_module;
}
extern libusb_device_handle* device_handle;

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout) {
    *actual_length = 0;
    if (dev_handle != &open_module) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return js_bulk_transfer(endpoint, data, length, actual_length, static_cast<int>(timeout));
}

bool web_choose_module(std::uint16_t vendor, std::uint16_t product) {
    return js_choose_module(vendor, product) != 0;
}

bool web_find_module_again(std::uint16_t vendor, std::uint16_t product, int look_ms,
                           int interval_ms) {
    return js_find_module_again(vendor, product, look_ms, interval_ms) != 0;
}

web_connection web_connect(int configuration, int interface_number) {
    web_connection connection;
    connection.open_error = js_open();
    if (connection.open_error != 0) {
        connection.failed = web_connection::failure::open;
        return connection;
    }
    if (js_select_configuration(configuration) != 0) {
        connection.failed = web_connection::failure::configuration;
    } else if (js_claim_interface(interface_number) != 0) {
        connection.failed = web_connection::failure::claim;
    } else {
        device_handle = &open_module;
        return connection;
    }
    js_close(-1); // nothing was claimed
    return connection;
}

void web_disconnect(int interface_number) {
    js_close(interface_number);
    device_handle = nullptr;
}
