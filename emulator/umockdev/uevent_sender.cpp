#include "uevent_sender.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <glob.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>

namespace kald12_umockdev {
namespace {

using kald12_emu::say;
using kald12_emu::tell;

// The header that libudev puts before the properties of a monitor message.
struct monitor_header {
    // Read by libudev, not here: the header goes out as its bytes (message_of).
    // cppcheck-suppress unusedStructMember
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

// The whole datagram: libudev's header, then the properties.
std::string message_of(const uevent& event, unsigned long long sequence) {
    const std::string properties = properties_of(event, sequence);
    monitor_header header;
    header.properties_length = static_cast<std::uint32_t>(properties.size());
    header.subsystem_hash = htonl(filter_hash(event.subsystem));
    header.devtype_hash = htonl(filter_hash(event.devtype));
    std::string message(sizeof header, '\0');
    std::memcpy(message.data(), &header, sizeof header);
    return message + properties;
}

// The inode of the socket bound at path, or 0 when no socket is there.
ino_t socket_at(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) ? status.st_ino : 0;
}

enum class outcome { taken, full, closed, failed };

outcome send_one(const uevent_monitor& target, const std::string& message) {
    while (true) {
        if (::send(target.socket, message.data(), message.size(), MSG_DONTWAIT) >= 0) {
            return outcome::taken;
        }
        switch (errno) {
        case EINTR:
            continue;
        case EAGAIN:
            return outcome::full;
        case ECONNREFUSED:
        case ECONNRESET:
        case ENOTCONN:
        case EPIPE:
            return outcome::closed;
        default:
            return outcome::failed;
        }
    }
}

void forget(uevent_sender& sender, uevent_monitor& target) {
    if (target.watch != 0) {
        g_source_remove(target.watch);
    }
    ::close(target.socket);
    sender.closed.emplace_back(target.path, target.inode);
    std::erase_if(sender.monitors, [&](const auto& known) { return known.get() == &target; });
}

// Sends what waits for the monitor, as far as its queue takes it; false once it has closed.
bool deliver(const uevent_sender& sender, uevent_monitor& target) {
    while (!target.waiting.empty()) {
        switch (send_one(target, target.waiting.front())) {
        case outcome::taken:
            target.waiting.pop_front();
            break;
        case outcome::full:
            return true;
        case outcome::closed:
            return false;
        case outcome::failed:
            say(sender.log, "cannot send a uevent to the monitor at %s: %s", target.path.c_str(),
                std::strerror(errno));
            target.waiting.pop_front();
            break;
        }
    }
    return true;
}

// The monitor has read: what waits goes out.
gboolean on_room(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    uevent_monitor& target = *static_cast<uevent_monitor*>(data);
    uevent_sender& sender = *target.sender;
    if (!deliver(sender, target)) {
        tell(sender.log, "the monitor at %s closed with %zu uevents unread", target.path.c_str(),
             target.waiting.size());
        target.watch = 0; // this source ends as the callback returns
        forget(sender, target);
        return G_SOURCE_REMOVE;
    }
    if (!target.waiting.empty()) {
        return G_SOURCE_CONTINUE;
    }
    target.watch = 0;
    return G_SOURCE_REMOVE;
}

// A socket connected to the monitor listening at path.
int connect_to(const uevent_sender& sender, const std::string& path, bool& refused) {
    refused = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (out < 0) {
        say(sender.log, "cannot make a socket for the monitor at %s: %s", path.c_str(),
            std::strerror(errno));
        return -1;
    }
    if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(out);
        refused = error == ECONNREFUSED;
        if (!refused) {
            say(sender.log, "cannot reach the monitor at %s: %s", path.c_str(),
                std::strerror(error));
        }
        return -1;
    }
    return out;
}

// The monitor listening at path, connected on first sight; null when the socket there belongs
// to a monitor that has closed (or nobody is there).
uevent_monitor* monitor_at(uevent_sender& sender, const std::string& path) {
    constexpr int TRIES = 3; // a monitor that binds anew while it is connected to is tried again
    for (int tries = 0; tries < TRIES; ++tries) {
        const ino_t inode = socket_at(path);
        if (inode == 0 ||
            std::ranges::find(sender.closed, std::pair{path, inode}) != sender.closed.end()) {
            return nullptr;
        }
        for (const auto& known : sender.monitors) {
            if (known->path == path && known->inode == inode) {
                return known.get();
            }
        }
        bool refused = false;
        const int out = connect_to(sender, path, refused);
        if (out < 0) {
            if (refused) {
                sender.closed.emplace_back(path, inode); // its monitor has closed
            }
            return nullptr;
        }
        if (socket_at(path) != inode) {
            ::close(out);
            continue;
        }
        auto target = std::make_unique<uevent_monitor>();
        target->sender = &sender;
        target->path = path;
        target->inode = inode;
        target->socket = out;
        sender.monitors.push_back(std::move(target));
        return sender.monitors.back().get();
    }
    return nullptr;
}

} // namespace

uevents_sent send_uevent(uevent_sender& sender, const uevent& event) {
    const std::string message = message_of(event, ++sender.sequence);
    // umockdev's preload turns each netlink monitor of the program into a socket named so.
    const std::string pattern = sender.root + "/event[0-9]*";
    glob_t found{};
    std::vector<std::string> paths;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    ::globfree(&found);

    uevents_sent result;
    for (const std::string& path : paths) {
        uevent_monitor* target = monitor_at(sender, path);
        if (target == nullptr) {
            continue;
        }
        // Behind the uevents that wait already, so that the monitor gets them in order.
        const outcome tried = target->waiting.empty() ? send_one(*target, message) : outcome::full;
        switch (tried) {
        case outcome::taken:
            ++result.monitors;
            break;
        case outcome::full:
            if (target->watch == 0) {
                target->watch = g_unix_fd_add(target->socket, G_IO_OUT, on_room, target);
            }
            target->waiting.push_back(message);
            ++sender.waited;
            ++result.monitors;
            ++result.waiting;
            break;
        case outcome::closed:
            forget(sender, *target);
            break;
        case outcome::failed:
            say(sender.log, "cannot send uevent %llu (%s %s) to the monitor at %s: %s",
                sender.sequence, event.action.c_str(), event.devpath.c_str(), path.c_str(),
                std::strerror(errno));
            break;
        }
    }
    return result;
}

void close_uevent_sender(uevent_sender& sender) {
    for (const auto& target : sender.monitors) {
        if (!target->waiting.empty() && deliver(sender, *target) && !target->waiting.empty()) {
            say(sender.log, "%zu uevents never reached the monitor at %s: it did not read them",
                target->waiting.size(), target->path.c_str());
        }
        if (target->watch != 0) {
            g_source_remove(target->watch);
        }
        ::close(target->socket);
    }
    sender.monitors.clear();
}

} // namespace kald12_umockdev
