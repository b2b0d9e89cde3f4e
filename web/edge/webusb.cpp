// The bulk transfer and the module's device over WebUSB. Each call waits on the browser's
// promise as a plain blocking call (Asyncify), so the loader's code above stays as it is.
#include "edge/webusb.h"

#include <emscripten.h>

#include <libusb.h>

#include "loader/loader.h"

// The JavaScript halves live in page/page.js, which the build puts in front of the generated
// script; each returns a number the C++ side reads as libusb would report it.
EM_ASYNC_JS(int, js_bulk_transfer,
            (int endpoint, unsigned char* data, int length, int* actual_length, int timeout,
             int reply_endpoint, int reply_length),
            {
                return await kald12Page.bulkTransfer(endpoint, data, length, actual_length, timeout,
                                                     reply_endpoint, reply_length);
            });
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
// The read that the next request's reply is due on, as the exchange announced it; 0: none.
unsigned char reply_endpoint = 0;
int reply_length = 0;
} // namespace

void reply_read_follows(unsigned char endpoint, int length) {
    reply_endpoint = endpoint;
    reply_length = length;
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length,
                         unsigned int timeout) {
    *actual_length = 0;
    // Announced for this request alone: the read goes with its OUT transfer.
    const bool request = (endpoint & 0x80U) == 0;
    const int read_endpoint = request ? reply_endpoint : 0;
    reply_endpoint = 0;
    if (dev_handle != &open_module) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return js_bulk_transfer(endpoint, data, length, actual_length, static_cast<int>(timeout),
                            read_endpoint, reply_length);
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
