// The yardstick for the program's end-to-end time: the same 5,600 bulk transfers as a complete
// write, made by nothing but a loop of libusb calls. It finds the module, opens it, sends the
// built-in image for revision 1.1 block by block (69 data sends, then the data write) and
// checks each reply code, so that the module does the same work as under the program. Run it
// where the program would run; it prints only when something fails, to standard error, and
// exits 0 after the last reply.
#include <algorithm>
#include <array>
#include <cstdio>

#include <libusb.h>

#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "usb/module_identity.h"

namespace {

constexpr int BLOCKS = static_cast<int>(IMAGE_SIZE) / BLOCK_SIZE;
// A data write carries the command word and the block number.
constexpr int DATA_WRITE_SIZE = 4;

libusb_device* find_module() {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        return nullptr;
    }
    libusb_device* found = nullptr;
    for (libusb_device** entry = list; *entry != nullptr && found == nullptr; ++entry) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(*entry, &descriptor) == 0 &&
            descriptor.idVendor == VENDOR_ID && descriptor.idProduct == PRODUCT_ID) {
            found = libusb_ref_device(*entry);
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

// One request of length bytes, then its reply, which must carry the expected reply code.
bool exchange(libusb_device_handle* handle, std::array<unsigned char, PACKET_SIZE>& request,
              int length, std::uint16_t expected_reply) {
    std::array<unsigned char, PACKET_SIZE> reply{};
    int transferred = 0;
    int result =
        libusb_bulk_transfer(handle, EP_OUT, request.data(), length, &transferred, USB_TIMEOUT_MS);
    if (result == 0) {
        result = libusb_bulk_transfer(handle, EP_IN, reply.data(), PACKET_SIZE, &transferred,
                                      USB_TIMEOUT_MS);
    }
    if (result != 0) {
        std::fprintf(stderr, "kald12-bare-loop: transfer failed: %d\n", result);
        return false;
    }
    const auto code = static_cast<std::uint16_t>((reply[0] | (reply[1] << 8)) & REPLY_CODE_MASK);
    if (transferred < 2 || code != expected_reply) {
        std::fprintf(stderr, "kald12-bare-loop: unexpected reply\n");
        return false;
    }
    return true;
}

void put_word(std::array<unsigned char, PACKET_SIZE>& packet, int index, int value) {
    const auto at = 2 * static_cast<std::size_t>(index);
    packet.at(at) = static_cast<unsigned char>(value & 0xFF);
    packet.at(at + 1) = static_cast<unsigned char>((value >> 8) & 0xFF);
}

bool write_image(libusb_device_handle* handle) {
    std::array<unsigned char, PACKET_SIZE> request{};
    for (int block = 0; block < BLOCKS; ++block) {
        for (int offset = 0; offset < BLOCK_SIZE; offset += CHUNK_SIZE) {
            const int length = std::min(CHUNK_SIZE, BLOCK_SIZE - offset);
            put_word(request, 0, CMD_DATA_SEND);
            put_word(request, 1, offset);
            const auto first = (static_cast<std::ptrdiff_t>(block) * BLOCK_SIZE) + offset;
            std::copy_n(image_hw_1_1.begin() + first, length,
                        request.begin() + DATA_SEND_HEADER_SIZE);
            if (!exchange(handle, request, DATA_SEND_HEADER_SIZE + length, REPLY_DATA_SEND)) {
                return false;
            }
        }
        put_word(request, 0, CMD_DATA_WRITE);
        put_word(request, 1, block);
        if (!exchange(handle, request, DATA_WRITE_SIZE, REPLY_DATA_WRITE)) {
            return false;
        }
    }
    return true;
}

int run_on(libusb_device* module) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(module, &handle) != 0) {
        std::fprintf(stderr, "kald12-bare-loop: cannot open the module\n");
        return 1;
    }
    bool written = false;
    if (libusb_set_configuration(handle, USB_CONFIGURATION) == 0 &&
        libusb_claim_interface(handle, USB_INTERFACE) == 0) {
        written = write_image(handle);
        libusb_release_interface(handle, USB_INTERFACE);
    } else {
        std::fprintf(stderr, "kald12-bare-loop: cannot claim the module's interface\n");
    }
    libusb_close(handle);
    return written ? 0 : 1;
}

} // namespace

int main() {
    if (libusb_init(nullptr) < 0) {
        std::fprintf(stderr, "kald12-bare-loop: libusb does not start\n");
        return 1;
    }
    libusb_device* module = find_module();
    int status = 1;
    if (module == nullptr) {
        std::fprintf(stderr, "kald12-bare-loop: no module found\n");
    } else {
        status = run_on(module);
        libusb_unref_device(module);
    }
    libusb_exit(nullptr);
    return status;
}
