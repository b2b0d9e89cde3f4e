// Loaded into a program by kald12-start-clock (LD_PRELOAD), it notes the program's first USB
// transfer, the moment of its first request to the module: it stands in front of libusb's bulk
// and control transfers, writes the nanoseconds since KALD12_START_NS into the file that
// KALD12_FIRST_REQUEST_FILE names, once, and passes every call on to libusb unchanged. It loads
// nothing of its own (no C++ runtime library), so it costs the program and the bare loop alike.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

#include <libusb.h>

namespace {

using bulk_transfer = int(libusb_device_handle*, unsigned char, unsigned char*, int, int*,
                          unsigned int);
using control_transfer = int(libusb_device_handle*, std::uint8_t, std::uint8_t, std::uint16_t,
                             std::uint16_t, unsigned char*, std::uint16_t, unsigned int);

bulk_transfer* next_bulk_transfer = nullptr;
control_transfer* next_control_transfer = nullptr;
bool noted = false;

// libusb's own functions, behind this probe in the order of loading.
__attribute__((constructor)) void find_libusb() {
    // dlsym hands out functions as data pointers.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
    next_bulk_transfer = reinterpret_cast<bulk_transfer*>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
    next_control_transfer =
        reinterpret_cast<control_transfer*>(dlsym(RTLD_NEXT, "libusb_control_transfer"));
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
}

void note_first_request() {
    if (noted) {
        return;
    }
    noted = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* start = std::getenv("KALD12_START_NS");
    const char* file = std::getenv("KALD12_FIRST_REQUEST_FILE");
    if (start == nullptr || file == nullptr) {
        return;
    }
    const long long elapsed = (static_cast<long long>(now.tv_sec) * 1'000'000'000LL) + now.tv_nsec -
                              std::strtoll(start, nullptr, 10);
    std::FILE* out = std::fopen(file, "w");
    if (out != nullptr) {
        std::fprintf(out, "%lld\n", elapsed);
        std::fclose(out);
    }
}

} // namespace

extern "C" int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle,
                                                unsigned char endpoint, unsigned char* data,
                                                int length, int* actual_length,
                                                unsigned int timeout) {
    note_first_request();
    return next_bulk_transfer(dev_handle, endpoint, data, length, actual_length, timeout);
}

extern "C" int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle,
                                                   std::uint8_t request_type, std::uint8_t request,
                                                   std::uint16_t value, std::uint16_t index,
                                                   unsigned char* data, std::uint16_t length,
                                                   unsigned int timeout) {
    note_first_request();
    return next_control_transfer(dev_handle, request_type, request, value, index, data, length,
                                 timeout);
}
