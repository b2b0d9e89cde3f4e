// The emulated bus: the modules, each with the model of its firmware, and their appearances as
// USB devices in umockdev's testbed. A restart takes a module off the bus and brings it back at
// a new address, as a real module re-enumerates. The ioctl side (usbfs_ioctls.cpp) runs in
// umockdev's worker thread, plugging and timers in the main loop; one mutex guards the state.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <umockdev.h>

#include "emulator_options.h"
#include "messages.h"
#include "module_model.h"

namespace kald12_umockdev {

struct emulated_bus;

enum class departure { none, restart, vanish };

// One URB that the program submitted, with its buffer, both resolved into this process.
struct urb_slot {
    UMockdevIoctlData* urb = nullptr;    // owned reference
    UMockdevIoctlData* buffer = nullptr; // owned reference; null for an empty buffer
    int status = 0;
    int actual_length = 0;
    departure then = departure::none; // once the program has reaped it, the module leaves
    int leave_after_ms = 0;           // that long after the reap
};

// One appearance of a module on the bus, at one device address, with its node and the URBs in
// flight on it. Kept until the end of the run, so that a program still holding the node of a
// departed module gets ENODEV rather than a broken ioctl socket.
struct usb_node {
    emulated_bus* bus = nullptr;
    std::size_t module = 0;
    int address = 0;
    std::string sysfs_path;
    std::string node;
    int fifo = -1; // the emulator's end of the node (see wake_program)
    bool woken = false;
    UMockdevIoctlBase* handler = nullptr;
    bool gone = false;
    std::deque<urb_slot> waiting_in;                  // IN URBs with no reply yet
    std::deque<urb_slot> done;                        // completed, for the program to reap
    std::optional<kald12_model::transfer_plan> reply; // the last request's, reply not yet read
};

struct bus_module {
    kald12_model::module_state state;
    int port = 1;
    // Whether the refused open and the failing configuration or claim of the options apply: to
    // the module under update, never to the second module.
    bool served = true;
};

struct emulated_bus {
    std::mutex lock;
    UMockdevTestbed* testbed = nullptr;
    std::string root_dir;
    kald12_emu::emulator_settings settings;
    message_log log;
    std::vector<bus_module> modules;
    std::vector<std::unique_ptr<usb_node>> nodes;
    int next_address = 0;
    unsigned long long uevents_sent = 0;
};

// Creates the root hub and the modules of the settings, before the program starts. False, with
// a message said, when the testbed refuses.
bool start_bus(emulated_bus& bus);

// Main loop only. Takes the node off the bus: the program's URBs on it fail as on a real unplug.
// False when it had left already.
bool unplug(emulated_bus& bus, usb_node& node);

// Main loop only. Brings the module onto the bus at a new address. False when the testbed
// refuses.
bool plug(emulated_bus& bus, std::size_t module);

// Called by the ioctl side, lock held: the module leaves the bus after the program reaped the
// request that made it leave, at once or that many milliseconds later.
void schedule_departure(emulated_bus& bus, usb_node& node, departure why, int after_ms);

// Keeps libusb's poll on the node in step with the URBs to reap; lock held.
void wake_program(usb_node& node);

// The ioctl handler of one node, which data points to, in umockdev's worker thread.
gboolean handle_usbfs_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, gpointer data);

// Gives back what the bus holds; the testbed itself is the caller's.
void stop_bus(emulated_bus& bus);

} // namespace kald12_umockdev
