// The emulated bus: the modules, each with the model of its firmware, and their appearances as
// USB devices in umockdev's testbed. A restart takes a module off the bus and brings it back at
// a new address, as a real module re-enumerates. The ioctl side (usbfs_ioctls.cpp) of each
// module runs in a thread of the module's own, plugging and timers in the main loop; a mutex of
// each module guards its state and its nodes. (umockdev's testbed answers every node in one
// thread, which made the programs of several modules wait for each other.)
// Several programs may use the bus at once, even one node: each open of a node is a client of
// its own, with its own URBs, as each open file of a real usbfs node is.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <umockdev.h>

#include "bus_timeline.h"
#include "messages.h"
#include "module_model.h"
#include "uevent_sender.h"
#include "umockdev_options.h"

namespace kald12_umockdev {

using kald12_emu::message_log;
using kald12_emu::say;
using kald12_emu::tell;

struct emulated_bus;

enum class departure { none, restart, vanish };

// One URB that a program submitted, with its buffer, both resolved into this process.
struct urb_slot {
    UMockdevIoctlClient* client = nullptr; // whose it is: only that program reaps it
    UMockdevIoctlData* urb = nullptr;      // owned reference
    UMockdevIoctlData* buffer = nullptr;   // owned reference; null for an empty buffer
    int status = 0;
    int actual_length = 0;
    departure then = departure::none; // once the program has reaped it, the module leaves
    int leave_after_ms = 0;           // that long after the reap
};

// One program's open of a node: its completed URBs, and whether it holds the interface.
struct node_client {
    UMockdevIoctlClient* client = nullptr; // owned reference
    std::deque<urb_slot> done;             // completed, for the program to reap
    bool claimed = false;
};

// One appearance of a module on the bus, at one device address, with its node and the URBs in
// flight on it. Kept until the end of the run, so that a program still holding the node of a
// departed module gets ENODEV rather than a broken ioctl socket.
struct usb_node {
    emulated_bus* bus = nullptr;
    std::size_t module = 0;
    std::mutex* lock = nullptr; // its module's
    int bus_number = 1;
    int address = 0;
    std::string sysfs_path;
    std::string node;
    int fifo = -1; // the emulator's end of the node (see wake_program)
    bool woken = false;
    UMockdevIoctlBase* handler = nullptr;
    bool gone = false;
    std::deque<urb_slot> waiting_in; // IN URBs with no reply yet, of every program, in order
    std::vector<node_client> clients;
    std::optional<kald12_model::transfer_plan> reply; // the last request's, reply not yet read
};

// The thread that answers the ioctls of one module's nodes, with a main context of its own.
struct ioctl_worker {
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GThread* thread = nullptr;
};

struct bus_module {
    std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>(); // guards state and nodes
    ioctl_worker worker;
    kald12_model::module_state state;
    const kald12_emu::module_setup* setup = nullptr; // from the bus's settings
    const umockdev_module* interface = nullptr;      // the same
    // Main loop only: its appearance on the bus now (null while it is off the bus), how often it
    // came onto the bus, and its "add" and "remove" uevents so far (sent or dropped).
    usb_node* present = nullptr;
    int appearances = 0;
    int adds = 0;
    int removes = 0;
    bool writing_told = false; // ioctl side, lock held: its first data write was told
};

struct emulated_bus {
    UMockdevTestbed* testbed = nullptr;
    std::string root_dir;
    emulator_settings settings;
    message_log log;
    std::vector<bus_module> modules;
    std::vector<std::unique_ptr<usb_node>> nodes; // main loop only; each node under its lock
    std::array<int, kald12_emu::LAST_BUS + 1> next_address{}; // of each bus, by its number
    std::optional<uevent_sender> uevents;                     // from start_bus on
    // Main loop only: when modules are plugged in and pulled out, and the timer of its next step.
    std::optional<kald12_emu::bus_timeline> timeline;
    guint timeline_timer = 0;
};

// Creates the root hubs and plugs in the modules there from the start, before the program
// starts. False, with a message said, when the testbed refuses.
bool start_bus(emulated_bus& bus);

// Main loop only, once the program has started: the times of --plug-at and --pull-at count from
// now.
void program_started(emulated_bus& bus);

// The module did something that a plug or pull may wait for. Main loop only; from the ioctl side
// (lock held) through tell_from_ioctl_side.
void tell_timeline(emulated_bus& bus, std::size_t module, kald12_emu::bus_event event);
void tell_from_ioctl_side(emulated_bus& bus, std::size_t module, kald12_emu::bus_event event);

// Main loop only. Takes the node off the bus: the program's URBs on it fail as on a real unplug.
// False when it had left already.
bool unplug(emulated_bus& bus, usb_node& node);

// Main loop only. Brings the module onto the bus at a new address: plugged in, or back after a
// restart. False when the testbed refuses.
bool plug(emulated_bus& bus, std::size_t module);

// Called by the ioctl side, the module's lock held: the module leaves the bus after the program
// reaped the request that made it leave, at once or that many milliseconds later.
void schedule_departure(emulated_bus& bus, usb_node& node, departure why, int after_ms);

// Keeps libusb's poll on the node in step with the URBs to reap; lock held.
void wake_program(usb_node& node);

// The program's own part of the node, made when it first shows; lock held.
node_client& client_of(usb_node& node, UMockdevIoctlClient* client);

// Gives back the references an URB holds.
void forget(urb_slot& slot);
// Gives back a program's open of a node, with the URBs it has not reaped.
void release(node_client& client);

// Forgets the programs that have closed the node, with their URBs; lock held.
void drop_closed_clients(usb_node& node);

// The ioctl handler of one node, which data points to, in the thread of the node's module.
gboolean handle_usbfs_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer data);

// Gives back what the bus holds, and says which modules never got their port; the testbed
// itself is the caller's.
void stop_bus(emulated_bus& bus);

} // namespace kald12_umockdev
