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
#include <utility>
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

struct uevent_sender;

// One monitor of the program's, and the uevents that wait for room in its queue.
struct uevent_monitor {
    uevent_sender* sender = nullptr;
    std::string path;
    ino_t inode = 0; // the socket bound at path when it was connected
    int socket = -1; // connected to it
    std::deque<std::string> waiting;
    guint watch = 0; // while uevents wait: the main loop's watch for room in the queue
};

struct uevent_sender {
    std::string root; // the testbed's
    kald12_emu::message_log log;
    unsigned long long sequence = 0; // of the last uevent
    unsigned long long waited = 0;   // uevents that had to wait for a full queue, in all
    std::vector<std::unique_ptr<uevent_monitor>> monitors;
    // Sockets left bound by monitors that have closed, by path and inode: tried no more.
    std::vector<std::pair<std::string, ino_t>> closed;
};

struct uevents_sent {
    int monitors = 0; // the monitors listening, each of which has it or will have it
    int waiting = 0;  // of those, the ones whose queue is full: it follows when they read
};

// Sends the uevent, numbered on from 1, to every monitor listening in the testbed now. The
// sender must stay where it is from its first uevent until close_uevent_sender.
uevents_sent send_uevent(uevent_sender& sender, const uevent& event);

// A last try for what waits, said in the log when it cannot reach a monitor that is still open;
// then the sender lets go of every monitor.
void close_uevent_sender(uevent_sender& sender);

} // namespace kald12_umockdev
