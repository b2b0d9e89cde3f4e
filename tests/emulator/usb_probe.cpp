// A second libusb program for the emulator's tests: it looks at the emulated bus, or talks to
// one module, beside kald12-update or instead of it, so that a test can see what the emulator
// shows any program (which devices are listed when, how a module answers).
//   kald12_usb_probe list               one line per module: PORT BUS:ADDRESS, sorted by port
//   kald12_usb_probe versions PORT N    N version requests to the module at PORT (e.g. 1-2),
//                                       one line per reply: FRM IO HW in hexadecimal
//   kald12_usb_probe reset PORT         one reset request to the module at PORT
//   kald12_usb_probe watch PORT MS      what one libusb context, started now, lists at PORT:
//                                       "start A..." at once, "running A..." as soon as a
//                                       module at a new address shows there (or after MS ms),
//                                       then "fresh A..." from a new context; A is BUS:ADDRESS,
//                                       "none" when no module is listed there
//   kald12_usb_probe hear MS            a uevent monitor (a netlink socket, as libudev's) that
//                                       says "listening", reads nothing for MS ms, then prints
//                                       each uevent it got: ACTION DEVPATH SEQNUM
// Exit status: 0, or 1 with the failing call and libusb's code on standard output.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libusb.h>

namespace {

constexpr std::uint16_t VENDOR = 0x04D8;
constexpr std::uint16_t PRODUCT = 0x3101;
constexpr unsigned char OUT = 0x01;
constexpr unsigned char IN = 0x81;
constexpr unsigned int TIMEOUT_MS = 2000;
constexpr std::uint8_t VERSION = 0x01;
constexpr std::uint8_t RESET = 0x02;

// "BUS-PORT[.PORT...]", as sysfs names it. Appended piece by piece: g++ 12 at -O3 takes a
// concatenation of a short literal and a number for overlapping copies (-Wrestrict).
std::string port_of(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    const int count = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string text = std::to_string(libusb_get_bus_number(device));
    for (int index = 0; index < count; ++index) {
        text.push_back(index == 0 ? '-' : '.');
        text.append(std::to_string(ports.at(static_cast<std::size_t>(index))));
    }
    return text;
}

struct found {
    std::string port;
    std::string address;
    libusb_device* device;
};

std::vector<found> modules(libusb_device** list, ssize_t count) {
    std::vector<found> seen;
    for (ssize_t index = 0; index < count; ++index) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[index], &descriptor) == 0 &&
            descriptor.idVendor == VENDOR && descriptor.idProduct == PRODUCT) {
            seen.push_back({port_of(list[index]),
                            std::to_string(libusb_get_bus_number(list[index])) + ":" +
                                std::to_string(libusb_get_device_address(list[index])),
                            list[index]});
        }
    }
    std::ranges::sort(seen, {}, &found::port);
    return seen;
}

int count_of(std::string_view text) {
    int count = 0;
    std::from_chars(text.data(), text.data() + text.size(), count);
    return count;
}

int failed(const char* call, int code) {
    std::printf("%s %d\n", call, code);
    return 1;
}

// Sends the request of the command word; reads its reply unless it is a reset, which has none.
int exchange(libusb_device_handle* handle, std::uint8_t command) {
    std::array<unsigned char, 64> packet{command, 0x00};
    int moved = 0;
    if (const int sent = libusb_bulk_transfer(handle, OUT, packet.data(), 2, &moved, TIMEOUT_MS);
        sent != 0) {
        return failed("write", sent);
    }
    if (command == RESET) {
        return 0;
    }
    if (const int got = libusb_bulk_transfer(handle, IN, packet.data(), 64, &moved, TIMEOUT_MS);
        got != 0) {
        return failed("read", got);
    }
    std::printf("%02x%02x %02x%02x %02x%02x\n", packet[3], packet[2], packet[5], packet[4],
                packet[7], packet[6]);
    return 0;
}

int send_requests(libusb_device* device, std::uint8_t command, int count) {
    libusb_device_handle* handle = nullptr;
    if (const int opened = libusb_open(device, &handle); opened != 0) {
        return failed("open", opened);
    }
    int status = 0;
    if (const int claimed = libusb_claim_interface(handle, 0); claimed != 0) {
        status = failed("claim", claimed);
    }
    for (int asked = 0; asked < count && status == 0; ++asked) {
        status = exchange(handle, command);
    }
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    return status;
}

// The addresses of the modules the context lists at the port, in order: "1:5 1:7", or "none".
std::string addresses_at(std::string_view port) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    std::string text;
    for (const found& module : modules(list, std::max<ssize_t>(count, 0))) {
        if (module.port == port) {
            text += (text.empty() ? "" : " ") + module.address;
        }
    }
    libusb_free_device_list(list, 1);
    return text.empty() ? "none" : text;
}

// The words of a list of addresses as addresses_at says it.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Whether the later list holds an address that the earlier did not.
bool shows_new_address(const std::string& earlier, const std::string& later) {
    const std::vector<std::string> before = words_of(earlier);
    return later != "none" && std::ranges::any_of(words_of(later), [&](const std::string& word) {
               return std::ranges::find(before, word) == before.end();
           });
}

// Libusb learns of a module that comes later only from its hotplug event; a context started
// afterwards finds it by its scan of the bus.
void watch(std::string_view port, int patience_ms) {
    constexpr auto POLL = std::chrono::milliseconds(10);
    const std::string start = addresses_at(port);
    std::printf("start %s\n", start.c_str());
    static_cast<void>(std::fflush(stdout));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    std::string now = start;
    while (std::chrono::steady_clock::now() < give_up) {
        now = addresses_at(port);
        if (shows_new_address(start, now)) {
            break;
        }
        std::this_thread::sleep_for(POLL);
    }
    std::printf("running %s\n", now.c_str());
    libusb_exit(nullptr);
    if (libusb_init(nullptr) != 0) {
        std::printf("fresh init failed\n");
        return;
    }
    std::printf("fresh %s\n", addresses_at(port).c_str());
}

// A monitor that does not read for a while, as a program busy elsewhere: its queue fills, and
// what it then reads shows whether every uevent came, in order.
int hear(int deaf_ms) {
    constexpr unsigned int UDEV_GROUP = 2; // the group libudev's monitors listen to
    constexpr int QUIET_MS = 1000;         // no more uevents for this long: all are read
    const int monitor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = UDEV_GROUP;
    if (monitor < 0 || bind(monitor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return failed("monitor", monitor < 0 ? monitor : -1);
    }
    std::printf("listening\n");
    static_cast<void>(std::fflush(stdout));
    std::this_thread::sleep_for(std::chrono::milliseconds(deaf_ms));
    std::array<char, 8192> message{};
    pollfd ready{monitor, POLLIN, 0};
    while (poll(&ready, 1, QUIET_MS) > 0) {
        const ssize_t got = recv(monitor, message.data(), message.size(), 0);
        constexpr std::size_t OFFSET_AT = 16; // libudev's header: where the properties start
        std::uint32_t offset = 0;
        if (got < static_cast<ssize_t>(OFFSET_AT + sizeof offset)) {
            break;
        }
        std::memcpy(&offset, message.data() + OFFSET_AT, sizeof offset);
        std::string action;
        std::string devpath;
        std::string sequence;
        for (std::size_t at = offset; at < static_cast<std::size_t>(got);) {
            const std::string_view property(message.data() + at);
            for (const auto& [name, value] :
                 {std::pair{"ACTION=", &action}, std::pair{"DEVPATH=", &devpath},
                  std::pair{"SEQNUM=", &sequence}}) {
                if (property.starts_with(name)) {
                    *value = property.substr(std::string_view(name).size());
                }
            }
            at += property.size() + 1;
        }
        std::printf("%s %s %s\n", action.c_str(), devpath.c_str(), sequence.c_str());
    }
    close(monitor);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool listing = args.size() == 1 && args[0] == "list";
    const bool asking = args.size() == 3 && args[0] == "versions";
    const bool resetting = args.size() == 2 && args[0] == "reset";
    const bool watching = args.size() == 3 && args[0] == "watch";
    if (args.size() == 2 && args[0] == "hear") {
        return hear(count_of(args[1]));
    }
    if (!listing && !asking && !resetting && !watching) {
        static_cast<void>(
            std::fputs("usage: kald12_usb_probe list | versions PORT COUNT | reset PORT | watch "
                       "PORT MS | hear MS\n",
                       stderr));
        return 2;
    }
    if (const int started = libusb_init(nullptr); started != 0) {
        return failed("init", started);
    }
    if (watching) {
        watch(args[1], count_of(args[2]));
        libusb_exit(nullptr);
        return 0;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) {
        libusb_exit(nullptr);
        return failed("list", static_cast<int>(count));
    }
    int status = 0;
    const std::vector<found> seen = modules(list, count);
    if (listing) {
        for (const found& module : seen) {
            std::printf("%s %s\n", module.port.c_str(), module.address.c_str());
        }
    } else {
        const auto target = std::ranges::find(seen, args[1], &found::port);
        status = target == seen.end() ? failed("find", 0)
                 : resetting          ? send_requests(target->device, RESET, 1)
                                      : send_requests(target->device, VERSION, count_of(args[2]));
    }
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    return status;
}
