// The two bulk exchanges every loader command goes through. One request, at most one reply, no
// retry: a failed transfer is reported once and ends the exchange.
#include "loader/loader.h"
#include "platform/console.h"

libusb_device_handle* device_handle = nullptr;

namespace {

int transfer_out(const usb_packet& request) {
    int transferred = 0;
    // libusb takes one non-const buffer type for both directions; an OUT transfer only reads it.
    auto* data = const_cast<unsigned char*>(request.payload.data());
    const int result = libusb_bulk_transfer(device_handle, EP_OUT, data, request.count,
                                            &transferred, USB_TIMEOUT_MS);
    // libusb may report success for a request the module took only in part: that request was
    // not sent, whatever the result says.
    if (result == 0 && transferred != request.count) {
        return SHORT_WRITE_ERROR;
    }
    return result;
}

} // namespace

bool usb_send(const usb_packet& packet) {
    const int result = transfer_out(packet);
    if (result != 0) {
        console_print("write error %d\n", result);
        return false;
    }
    return true;
}

bool usb_transact(const usb_packet& request, usb_packet& reply) {
    reply_read_follows(EP_IN, PACKET_SIZE);
    if (!usb_send(request)) {
        return false;
    }
    int received = 0;
    const int result = libusb_bulk_transfer(device_handle, EP_IN, reply.payload.data(), PACKET_SIZE,
                                            &received, USB_TIMEOUT_MS);
    if (result != 0) {
        console_print("read error %d\n", result);
        return false;
    }
    reply.count = received;
    return true;
}
