// The page's build has no libusb: WebUSB takes its place. This header gives the loader's code
// the few names of libusb that it uses, with libusb's own values, so that the packet exchange
// compiles unchanged and prints the same error numbers; web/edge/webusb.cpp implements the one
// call, the bulk transfer, over WebUSB.
#pragma once

enum libusb_error {
    LIBUSB_SUCCESS = 0,
    LIBUSB_ERROR_IO = -1,
    LIBUSB_ERROR_INVALID_PARAM = -2,
    LIBUSB_ERROR_ACCESS = -3,
    LIBUSB_ERROR_NO_DEVICE = -4,
    LIBUSB_ERROR_NOT_FOUND = -5,
    LIBUSB_ERROR_BUSY = -6,
    LIBUSB_ERROR_TIMEOUT = -7,
    LIBUSB_ERROR_OVERFLOW = -8,
    LIBUSB_ERROR_PIPE = -9,
    LIBUSB_ERROR_OTHER = -99,
};

// Opaque, as in libusb. The page holds the one device it opened on its JavaScript side.
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// As libusb's: 0, or one of the codes above; actual_length gets the bytes moved.
int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* actual_length, unsigned int timeout);
