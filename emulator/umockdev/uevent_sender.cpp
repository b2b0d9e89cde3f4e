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
    std::array<char, 8> prefix{'l', 'i', 'b', 'u', 'd', 'e', 'v', '\0'};
    std::uint32_t magic = htonl(0xFEEDCAFE);
    std::uint32_t header_size = sizeof(monitor_header);
    std::uint32_t properties_offset = sizeof(monitor_header);
    std::uint32_t properties_length = 0;
    // libudev's receivers filter on these in the socket itself, so they must be right.
    std::uint32_t subsystem_hash = 0;
    std::uint32_t devtype_hash = 0;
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
        std::memcpy(&word, data, sizeof word);
        word *= MIX;
        word ^= word >> SHIFT;
        word *= MIX;
        hash *= MIX;
        hash ^= word;
    }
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

} // namespace

uevent_sender::uevent_sender(std::string testbed_root, const kald12_emu::message_log& log)
    : root_(std::move(testbed_root)), log_(log) {}

uevent_sender::~uevent_sender() {
    for (const auto& target : monitors_) {
        if (!target->waiting.empty() && deliver(*target) && !target->waiting.empty()) {
            say(log_, "%zu uevents never reached the monitor at %s: it did not read them",
                target->waiting.size(), target->path.c_str());
        }
        if (target->watch != 0) {
            g_source_remove(target->watch);
        }
        ::close(target->socket);
    }
}

uevent_sender::sent uevent_sender::send(const uevent& event) {
    const std::string message = message_of(event, ++sequence_);
    // umockdev's preload turns each netlink monitor of the program into a socket named so.
    const std::string pattern = root_ + "/event[0-9]*";
    glob_t found{};
    std::vector<std::string> paths;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    ::globfree(&found);

    sent result;
    for (const std::string& path : paths) {
        monitor* target = monitor_at(path);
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
            ++waited_;
            ++result.monitors;
            ++result.waiting;
            break;
        case outcome::closed:
            forget(*target);
            break;
        case outcome::failed:
            say(log_, "cannot send uevent %llu (%s %s) to the monitor at %s: %s", sequence_,
                event.action.c_str(), event.devpath.c_str(), path.c_str(), std::strerror(errno));
            break;
        }
    }
    return result;
}

// The monitor listening at path, connected on first sight; null when the socket there belongs
// to a monitor that has closed (or nobody is there).
uevent_sender::monitor* uevent_sender::monitor_at(const std::string& path) {
    constexpr int TRIES = 3; // a monitor that binds anew while it is connected to is tried again
    for (int tries = 0; tries < TRIES; ++tries) {
        const ino_t inode = socket_at(path);
        const auto closed = std::ranges::find(closed_, std::pair{path, inode});
        if (inode == 0 || closed != closed_.end()) {
            return nullptr;
        }
        for (const auto& known : monitors_) {
            if (known->path == path && known->inode == inode) {
                return known.get();
            }
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) {
            return nullptr;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (out < 0) {
            say(log_, "cannot make a socket for the monitor at %s: %s", path.c_str(),
                std::strerror(errno));
            return nullptr;
        }
        if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(out);
            if (error == ECONNREFUSED) {
                closed_.emplace_back(path, inode); // its monitor has closed
            } else {
                say(log_, "cannot reach the monitor at %s: %s", path.c_str(), std::strerror(error));
            }
            return nullptr;
        }
        if (socket_at(path) != inode) {
            ::close(out);
            continue;
        }
        auto target = std::make_unique<monitor>();
        target->sender = this;
        target->path = path;
        target->inode = inode;
        target->socket = out;
        monitors_.push_back(std::move(target));
        return monitors_.back().get();
    }
    return nullptr;
}

uevent_sender::outcome uevent_sender::send_one(monitor& target, const std::string& message) {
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

// Sends what waits for the monitor, as far as its queue takes it; false once it has closed.
bool uevent_sender::deliver(monitor& target) {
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
            say(log_, "cannot send a uevent to the monitor at %s: %s", target.path.c_str(),
                std::strerror(errno));
            target.waiting.pop_front();
            break;
        }
    }
    return true;
}

// The monitor has read: what waits goes out.
gboolean uevent_sender::on_room(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    monitor& target = *static_cast<monitor*>(data);
    uevent_sender& sender = *target.sender;
    if (!sender.deliver(target)) {
        tell(sender.log_, "the monitor at %s closed with %zu uevents unread", target.path.c_str(),
             target.waiting.size());
        target.watch = 0; // this source ends as the callback returns
        sender.forget(target);
        return G_SOURCE_REMOVE;
    }
    if (!target.waiting.empty()) {
        return G_SOURCE_CONTINUE;
    }
    target.watch = 0;
    return G_SOURCE_REMOVE;
}

void uevent_sender::forget(monitor& target) {
    if (target.watch != 0) {
        g_source_remove(target.watch);
    }
    ::close(target.socket);
    closed_.emplace_back(target.path, target.inode);
    std::erase_if(monitors_, [&](const auto& known) { return known.get() == &target; });
}

} // namespace kald12_umockdev
