/*
 * Builds one libudev monitor message from a uevent and sends it to each socket in the testbed
 * whose name is "event" followed by a digit. send_uevent lays out the property text first, because
 * the header carries its length, then hashes the subsystem and device type into the header and
 * hands both parts to send_to once for each path. No socket stays open between calls, and a
 * receiver that can't be reached is simply left out of the count.
 */
#include "uevent_sender.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <glob.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kald12_umockdev {
namespace {

// The header that libudev puts before the properties of a monitor message.
struct monitor_header {
    std::array<char, 8> prefix{'l', 'i', 'b', 'u', 'd', 'e', 'v', '\0'};
    // In network byte order, like the two hashes that send_uevent fills in; the sizes and the
    // offset stay in host order.
    std::uint32_t magic = htonl(0xFEEDCAFE);
    std::uint32_t header_size = sizeof(monitor_header);
    // The properties start right behind the header, as send_to puts both into one datagram.
    std::uint32_t properties_offset = sizeof(monitor_header);
    std::uint32_t properties_length = 0;
    // libudev's receivers filter on these in the socket itself, so they must be right.
    std::uint32_t subsystem_hash = 0;
    std::uint32_t devtype_hash = 0;
    // Both halves stay zero because properties_of writes no tags.
    std::uint32_t tag_bloom_high = 0;
    std::uint32_t tag_bloom_low = 0;
};

// MurmurHash2, 32 bits, seeded with the length: what libudev hashes the filter fields with.
std::uint32_t filter_hash(const std::string& text) {
    constexpr std::uint32_t MIX = 0x5BD1E995;
    constexpr int SHIFT = 24;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    auto hash = static_cast<std::uint32_t>(left);
    for (; left >= 4; left -= 4, data += 4) {
        std::uint32_t word = 0;
        // Copied rather than cast, since the text need not be aligned for a 32-bit read.
        std::memcpy(&word, data, sizeof word);
        word *= MIX;
        word ^= word >> SHIFT;
        word *= MIX;
        hash *= MIX;
        hash ^= word;
    }
    // The one to three bytes left over fall through into a single last multiplication. "usb" skips
    // the loop and enters at case 3; "usb_device" (10 bytes) takes two words and enters at case 2.
    switch (left) {
    case 3:
        hash ^= static_cast<std::uint32_t>(data[2]) << 16;
        [[fallthrough]];
    case 2:
        hash ^= static_cast<std::uint32_t>(data[1]) << 8;
        [[fallthrough]];
    case 1:
        hash ^= data[0];
        hash *= MIX;
        break;
    default:
        break;
    }
    hash ^= hash >> 13;
    hash *= MIX;
    hash ^= hash >> 15;
    return hash;
}

// Each entry ends in a zero byte, the last one too, and the size counts them: "ACTION=add" takes
// 11 bytes.
std::string properties_of(const uevent& event, unsigned long long sequence) {
    std::string properties;
    const auto add = [&](const char* name, const std::string& value) {
        properties += name;
        properties += value;
        properties += '\0';
    };
    add("ACTION=", event.action);
    add("DEVPATH=", event.devpath);
    add("SUBSYSTEM=", event.subsystem);
    add("SEQNUM=", std::to_string(sequence));
    add("DEVNAME=", event.devname);
    add("DEVTYPE=", event.devtype);
    return properties;
}

bool send_to(const std::string& path, const monitor_header& header, const std::string& properties) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating zero, so a path that exactly fills sun_path is
    // already too long.
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so that a monitor with a full queue makes the send fail instead of holding up
    // the emulator.
    const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (out < 0) {
        return false;
    }
    std::array<iovec, 2> parts{{{const_cast<monitor_header*>(&header), sizeof header},
                                {const_cast<char*>(properties.data()), properties.size()}}};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    // A datagram goes out whole or not at all, so the sign of the result is enough.
    const bool sent = ::sendmsg(out, &message, 0) >= 0;
    if (!sent && errno == ECONNREFUSED) {
        ::unlink(path.c_str()); // the monitor has closed: nobody will listen here again
    }
    ::close(out);
    return sent;
}

} // namespace

int send_uevent(const std::string& testbed_root, const uevent& event, unsigned long long sequence) {
    const std::string properties = properties_of(event, sequence);
    monitor_header header;
    header.properties_length = static_cast<std::uint32_t>(properties.size());
    header.subsystem_hash = htonl(filter_hash(event.subsystem));
    header.devtype_hash = htonl(filter_hash(event.devtype));

    // umockdev's preload turns each netlink monitor of the program into a socket named so.
    const std::string pattern = testbed_root + "/event[0-9]*";
    glob_t found{};
    int taken = 0;
    // With no monitor there is no match and glob returns non-zero: the count stays 0, which is not
    // an error.
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t index = 0; index < found.gl_pathc; ++index) {
            taken += send_to(found.gl_pathv[index], header, properties) ? 1 : 0;
        }
    }
    ::globfree(&found);
    return taken;
}

} // namespace kald12_umockdev
