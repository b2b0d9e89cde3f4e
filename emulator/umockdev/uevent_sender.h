// Uevents for the program's libudev monitors in the testbed. umockdev's own sender (0.17) ends
// the whole emulator when a monitor closes between its connect and its send, which happens
// whenever the program exits right after the module's final reset. This one sends the same
// message and passes over a monitor that is no longer there.
//
// A monitor's receive queue is short (net.unix.max_dgram_qlen, 10 here): a program busy
// elsewhere can let it fill while several modules come and go. A uevent that does not fit waits
// in the emulator, in order behind that monitor's earlier ones, until the monitor has room; the
// main loop goes on meanwhile. Main loop only.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <glib.h>

#include "messages.h"

namespace kald12_umockdev {

struct uevent {
    std::string action;    // "add" or "remove"
    std::string devpath;   // below /sys, e.g. "/devices/usb1/1-2"
    std::string subsystem; // "usb"
    std::string devtype;   // "usb_device"
    std::string devname;   // e.g. "/dev/bus/usb/001/005"
};

class uevent_sender {
  public:
    uevent_sender(std::string testbed_root, const kald12_emu::message_log& log);
    ~uevent_sender();
    uevent_sender(const uevent_sender&) = delete;
    uevent_sender& operator=(const uevent_sender&) = delete;

    struct sent {
        int monitors = 0; // the monitors listening, each of which has it or will have it
        int waiting = 0;  // of those, the ones whose queue is full: it follows when they read
    };
    // Sends the uevent, numbered on from 1, to every monitor listening in the testbed now.
    sent send(const uevent& event);

    // How many uevents had to wait for a monitor with a full queue, in all.
    unsigned long long waited() const { return waited_; }

  private:
    struct monitor {
        uevent_sender* sender = nullptr;
        std::string path;
        ino_t inode = 0; // the socket bound at path when it was connected
        int socket = -1; // connected to it
        std::deque<std::string> waiting;
        guint watch = 0; // while uevents wait: the main loop's watch for room in the queue
    };
    enum class outcome { taken, full, closed, failed };

    monitor* monitor_at(const std::string& path);
    outcome send_one(monitor& target, const std::string& message);
    bool deliver(monitor& target);
    static gboolean on_room(gint fd, GIOCondition condition, gpointer data);
    void forget(monitor& target);

    std::string root_;
    kald12_emu::message_log log_;
    unsigned long long sequence_ = 0;
    unsigned long long waited_ = 0;
    std::vector<std::unique_ptr<monitor>> monitors_;
    // Sockets left bound by monitors that have closed, by path and inode: tried no more.
    std::vector<std::pair<std::string, ino_t>> closed_;
};

} // namespace kald12_umockdev
