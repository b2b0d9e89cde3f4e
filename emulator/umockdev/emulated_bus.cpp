#include "emulated_bus.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module_results.h"
#include "uevent_sender.h"
#include "usb_records.h"

// umockdev_testbed_attach_ioctl serves every node in the testbed's one worker thread; these two,
// which it calls, are exported by libumockdev 0.17 but left out of its header. They let each
// module's nodes be served in a thread of the module's own.
extern "C" {
void umockdev_ioctl_base_register_path(UMockdevIoctlBase* self, GMainContext* context,
                                       const gchar* devnode, const gchar* sockpath);
void umockdev_ioctl_base_unregister_path(UMockdevIoctlBase* self, const gchar* devnode);
}

namespace kald12_umockdev {
namespace {

// Filling and draining use the same size, so one read frees a whole pipe buffer, which Linux needs
// before it reports a pipe writable.
constexpr std::size_t PIPE_PAGE = 4096;
constexpr mode_t NODE_MODE = 0666;
constexpr mode_t REFUSED_NODE_MODE = 0444; // read only: libusb opens read-write and is denied

// Allocated by schedule_departure and deleted by the source's destroy notify. It owns neither
// pointer.
struct departure_call {
    emulated_bus* bus;
    usb_node* node;
    departure why;
};

// Holds the module's index and not its node, since the return makes a new node.
struct return_call {
    emulated_bus* bus;
    std::size_t module;
};

struct event_call {
    emulated_bus* bus;
    std::size_t module;
    kald12_emu::bus_event event;
};

// Null-terminated copies of strings for umockdev's string arrays.
std::vector<gchar*> string_array(const std::vector<std::string>& strings) {
    std::vector<gchar*> array;
    // One more than the strings, for the closing null: two strings give three pointers.
    array.reserve(strings.size() + 1);
    for (const std::string& text : strings) {
        array.push_back(g_strdup(text.c_str()));
    }
    array.push_back(nullptr);
    return array;
}

void free_array(const std::vector<gchar*>& array) {
    for (gchar* text : array) {
        g_free(text);
    }
}

// umockdev makes device nodes plain files, and poll() on a plain file is always ready, so libusb
// would spin whenever it waits. The node is a FIFO instead, kept full so that it does not poll
// writable, and one page is taken out of it whenever an URB is ready to reap.
// Adds one sysfs record to the testbed; gives its sysfs path, or null when umockdev refuses it.
gchar* add_to_testbed(emulated_bus& bus, const usb_record& record) {
    auto attributes = string_array(record.attributes);
    auto properties = string_array(record.properties);
    // The caller frees the returned path with g_free.
    gchar* sysfs = umockdev_testbed_add_devicev(bus.testbed, "usb", record.name.c_str(), nullptr,
                                                attributes.data(), properties.data());
    free_array(attributes);
    free_array(properties);
    return sysfs;
}

bool make_fifo_node(const std::string& path, mode_t mode, int& fifo) {
    constexpr int FOLDER_MODE = 0755;
    // For /a/b/c the folder is /a/b.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (g_mkdir_with_parents(folder.c_str(), FOLDER_MODE) != 0) {
        return false;
    }
    ::unlink(path.c_str());
    // mkfifo's mode is cut by the umask (0666 becomes 0644 under 022), so chmod sets the exact
    // bits.
    if (::mkfifo(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0) {
        return false;
    }
    // Opening for both reading and writing succeeds on Linux without a peer. O_NONBLOCK is what
    // lets fill_fifo stop at a full pipe instead of hanging.
    fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fifo >= 0;
}

// Ends when a write fails with EAGAIN because no room for a page is left. A write of this size to
// a pipe is all or nothing, so no part page remains.
void fill_fifo(int fifo) {
    static const std::array<char, PIPE_PAGE> page{};
    while (::write(fifo, page.data(), page.size()) > 0) {
    }
}

gpointer run_worker(gpointer data) {
    auto& worker = *static_cast<ioctl_worker*>(data);
    // umockdev makes the node's clients in the thread-default context of the thread that serves
    // its socket, and completes their ioctls there.
    g_main_context_push_thread_default(worker.context);
    g_main_loop_run(worker.loop);
    g_main_context_pop_thread_default(worker.context);
    return nullptr;
}

void start_worker(ioctl_worker& worker, std::size_t module) {
    worker.context = g_main_context_new();
    worker.loop = g_main_loop_new(worker.context, FALSE);
    const std::string name = "module " + std::to_string(module + 1);
    worker.thread = g_thread_new(name.c_str(), run_worker, &worker);
}

// Ends the worker once what it has in hand is done (the last programs' closes among it), then
// runs what is left of its context in this thread.
void stop_worker(ioctl_worker& worker) {
    if (worker.thread == nullptr) {
        return;
    }
    GSource* last = g_idle_source_new();
    g_source_set_priority(last, G_PRIORITY_LOW);
    g_source_set_callback(
        last,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        worker.loop, nullptr);
    g_source_attach(last, worker.context);
    g_source_unref(last);
    g_thread_join(worker.thread);
    worker.thread = nullptr;
    g_main_context_push_thread_default(worker.context);
    while (g_main_context_iteration(worker.context, FALSE) != FALSE) {
    }
    g_main_context_pop_thread_default(worker.context);
    g_main_loop_unref(worker.loop);
    g_main_context_unref(worker.context);
}

void announce(emulated_bus& bus, const usb_node& node, const char* action) {
    constexpr std::string_view SYS = "/sys";
    bus_module& module = bus.modules.at(node.module);
    const bool add = std::string_view(action) == "add";
    const int count = add ? ++module.adds : ++module.removes;
    if (drops_uevent(*module.interface, add, count)) {
        tell(bus.log, "uevent %s of module %zu left unsent (--drop-uevent %s:%d)", action,
             node.module + 1, action, count);
        return;
    }
    uevent event;
    event.action = action;
    event.devpath = node.sysfs_path.substr(node.sysfs_path.starts_with(SYS) ? SYS.size() : 0);
    event.subsystem = "usb";
    event.devtype = "usb_device";
    event.devname = node.node;
    const uevents_sent sent = send_uevent(*bus.uevents, event);
    if (sent.waiting == 0) {
        tell(bus.log, "uevent %s for %s to %d monitors", action, event.devpath.c_str(),
             sent.monitors);
    } else {
        tell(bus.log, "uevent %s for %s to %d monitors (%d of them full: it waits until they read)",
             action, event.devpath.c_str(), sent.monitors, sent.waiting);
    }
}

gboolean depart(gpointer data) {
    const auto* call = static_cast<departure_call*>(data);
    emulated_bus& bus = *call->bus;
    const std::size_t module = call->node->module;
    if (!unplug(bus, *call->node)) {
        return G_SOURCE_REMOVE; // it had left already (a second reset while it stayed)
    }
    const kald12_emu::module_setup& setup = *bus.modules.at(module).setup;
    if (call->why == departure::restart && !setup.never_returns) {
        tell(bus.log, "module %zu restarts, back in %d ms", module + 1, setup.restart_delay_ms);
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(setup.restart_delay_ms),
            [](gpointer data) -> gboolean {
                const auto* back = static_cast<return_call*>(data);
                if (!kald12_emu::is_pulled(*back->bus->timeline,
                                           back->module)) { // pulled out while away
                    plug(*back->bus, back->module);
                }
                return G_SOURCE_REMOVE;
            },
            new return_call{&bus, module},
            [](gpointer data) { delete static_cast<return_call*>(data); });
    } else {
        tell(bus.log, "module %zu left the bus for good", module + 1);
    }
    return G_SOURCE_REMOVE;
}

std::string port_of(const kald12_emu::module_setup& setup) {
    return std::to_string(setup.bus) + "-" + std::to_string(setup.port);
}

void pull(emulated_bus& bus, const kald12_emu::timeline_step& step) {
    bus_module& module = bus.modules.at(step.module);
    const std::string port = port_of(*module.setup);
    if (module.present != nullptr) {
        tell(bus.log, "module %zu pulled out of port %s", step.module + 1, port.c_str());
        unplug(bus, *module.present);
    } else {
        tell(bus.log, "module %zu pulled out of port %s %s", step.module + 1, port.c_str(),
             step.was_plugged ? "while off the bus" : "before it was ever plugged in");
    }
}

void carry_out(emulated_bus& bus, const kald12_emu::timeline_step& step) {
    using kald12_emu::step_kind;
    const std::string port = port_of(*bus.modules.at(step.module).setup);
    switch (step.kind) {
    case step_kind::plug:
        tell(bus.log, "module %zu plugged into port %s", step.module + 1, port.c_str());
        plug(bus, step.module);
        break;
    case step_kind::wait:
        tell(bus.log, "module %zu waits for port %s: module %zu is plugged in there",
             step.module + 1, port.c_str(), step.holder + 1);
        break;
    case step_kind::pull:
        pull(bus, step);
        break;
    }
}

void rearm_timeline(emulated_bus& bus);

gboolean on_timeline(gpointer data) {
    auto& bus = *static_cast<emulated_bus*>(data);
    bus.timeline_timer = 0;
    for (const auto& step :
         kald12_emu::take_due(*bus.timeline, kald12_emu::timeline_clock::now())) {
        carry_out(bus, step);
    }
    rearm_timeline(bus);
    return G_SOURCE_REMOVE;
}

// One timer for the next plug or pull, set anew whenever the timeline may have changed.
void rearm_timeline(emulated_bus& bus) {
    if (bus.timeline_timer != 0) {
        g_source_remove(bus.timeline_timer);
        bus.timeline_timer = 0;
    }
    const auto due = kald12_emu::next_due(*bus.timeline);
    if (!due) {
        return;
    }
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*due - kald12_emu::timeline_clock::now());
    bus.timeline_timer =
        g_timeout_add(static_cast<guint>(std::max<long>(wait.count(), 0)), on_timeline, &bus);
}

// Device addresses of each bus are counted from 5, as by a host with a few devices of its own,
// and never given twice in a run: a departed module's node stays, to answer its programs.
int next_address(emulated_bus& bus, int bus_number) {
    int& next = bus.next_address.at(static_cast<std::size_t>(bus_number));
    if (next == 0) {
        next = FIRST_MODULE_ADDRESS;
    }
    return next > LAST_ADDRESS ? 0 : next++;
}

} // namespace

void program_started(emulated_bus& bus) {
    kald12_emu::start_timeline(*bus.timeline, kald12_emu::timeline_clock::now());
    rearm_timeline(bus);
}

void tell_timeline(emulated_bus& bus, std::size_t module, kald12_emu::bus_event event) {
    kald12_emu::record_event(*bus.timeline, module, event, kald12_emu::timeline_clock::now());
    rearm_timeline(bus);
}

void tell_from_ioctl_side(emulated_bus& bus, std::size_t module, kald12_emu::bus_event event) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* call = static_cast<event_call*>(data);
            tell_timeline(*call->bus, call->module, call->event);
            return G_SOURCE_REMOVE;
        },
        new event_call{&bus, module, event},
        [](gpointer data) { delete static_cast<event_call*>(data); });
}

// Slots are copied from queue to queue without new references, so only the one copy that remains
// may be forgotten. The client pointer is not owned here and is left alone.
void forget(urb_slot& slot) {
    g_clear_object(&slot.urb);
    g_clear_object(&slot.buffer);
}

void release(node_client& client) {
    for (urb_slot& slot : client.done) {
        forget(slot);
    }
    g_clear_object(&client.client);
}

void drop_closed_clients(usb_node& node) {
    // A slot's client is a plain pointer and the reference belongs to the node_client, so waiting
    // URBs are checked before the clients below are released.
    std::erase_if(node.waiting_in, [](urb_slot& slot) {
        const bool closed = umockdev_ioctl_client_get_connected(slot.client) == FALSE;
        if (closed) {
            forget(slot);
        }
        return closed;
    });
    std::erase_if(node.clients, [](node_client& client) {
        if (umockdev_ioctl_client_get_connected(client.client) != FALSE) {
            return false;
        }
        release(client);
        return true;
    });
}

// The reference held for each client keeps its address from being reused, so comparing pointers is
// enough to recognise it. The result points into a vector: adding or erasing a client can
// invalidate it.
node_client& client_of(usb_node& node, UMockdevIoctlClient* client) {
    const auto known = std::ranges::find(node.clients, client, &node_client::client);
    if (known != node.clients.end()) {
        return *known;
    }
    return node.clients.emplace_back(
        node_client{static_cast<UMockdevIoctlClient*>(g_object_ref(client)), {}, false});
}

void wake_program(usb_node& node) {
    if (node.fifo < 0) {
        return;
    }
    // One node for every program that opened it: poll wakes them all, and a program with nothing
    // to reap is told so (EAGAIN), as by a real node.
    const bool to_reap = std::ranges::any_of(
        node.clients, [](const node_client& client) { return !client.done.empty(); });
    // Acts only on a change. With two URBs done, the first call takes one page out and later calls
    // do nothing until both are reaped; then the FIFO is filled again.
    if (to_reap && !node.woken) {
        std::array<char, PIPE_PAGE> page{};
        node.woken = ::read(node.fifo, page.data(), page.size()) > 0;
    } else if (!to_reap && node.woken) {
        fill_fifo(node.fifo);
        node.woken = false;
    }
}

void schedule_departure(emulated_bus& bus, usb_node& node, departure why, int after_ms) {
    auto* call = new departure_call{&bus, &node, why};
    const GDestroyNotify free_call = [](gpointer data) {
        delete static_cast<departure_call*>(data);
    };
    if (after_ms > 0) {
        tell(bus.log, "module %zu stays on the bus at %d:%d for %d ms", node.module + 1,
             node.bus_number, node.address, after_ms);
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after_ms), depart, call,
                           free_call);
    } else {
        g_idle_add_full(G_PRIORITY_DEFAULT, depart, call, free_call);
    }
}

bool plug(emulated_bus& bus, std::size_t module) {
    bus_module& plugged = bus.modules.at(module);
    const int bus_number = plugged.setup->bus;
    const int address = next_address(bus, bus_number);
    if (address == 0) {
        say(bus.log, "module %zu cannot come onto bus %d: every device address has been given",
            module + 1, bus_number);
        return false;
    }
    const usb_record record = module_record(bus_number, plugged.setup->port, address);

    auto node = std::make_unique<usb_node>();
    node->bus = &bus;
    node->module = module;
    node->lock = plugged.lock.get();
    node->bus_number = bus_number;
    node->address = address;
    node->node = record.node;
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(node->handler, "handle-ioctl", G_CALLBACK(handle_usbfs_ioctl),
                           node.get());

    // The order matters: the ioctl handler and the node must be in place before the "add"
    // uevent, or libusb's hotplug thread may see a device it cannot open yet. The socket is where
    // umockdev_testbed_attach_ioctl would put it, and where the preload looks.
    const std::string socket_path = bus.root_dir + "/ioctl" + record.node;
    umockdev_ioctl_base_register_path(node->handler, plugged.worker.context, record.node.c_str(),
                                      socket_path.c_str());
    gchar* sysfs = add_to_testbed(bus, record);
    if (sysfs == nullptr) {
        say(bus.log, "cannot add %s to the testbed", record.name.c_str());
        return false;
    }
    node->sysfs_path = sysfs;
    g_free(sysfs);
    auto descriptors = record.descriptors;
    umockdev_testbed_set_attribute_binary(bus.testbed, node->sysfs_path.c_str(), "descriptors",
                                          descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    const mode_t mode = plugged.interface->open_refused ? REFUSED_NODE_MODE : NODE_MODE;
    if (!make_fifo_node(bus.root_dir + record.node, mode, node->fifo)) {
        say(bus.log, "cannot make the node %s: %s", record.node.c_str(), std::strerror(errno));
        return false;
    }
    fill_fifo(node->fifo);

    usb_node* placed = node.get();
    bus.nodes.push_back(std::move(node));
    std::optional<kald12_emu::bus_event> back;
    {
        const std::lock_guard guard(*plugged.lock);
        const auto& state = plugged.state;
        if (plugged.appearances > 0) { // back after a restart, in the firmware it restarted in
            back = state.mode == kald12_model::module_mode::loader ? kald12_emu::bus_event::loader
                   : state.loader_resets > 0 ? std::optional(kald12_emu::bus_event::rebooted)
                                             : std::nullopt;
        }
    }
    plugged.present = placed;
    ++plugged.appearances;
    announce(bus, *placed, "add");
    tell(bus.log, "module %zu on the bus at %d:%d", module + 1, bus_number, placed->address);
    if (back) {
        tell_timeline(bus, module, *back);
    }
    return true;
}

bool unplug(emulated_bus& bus, usb_node& node) {
    {
        const std::lock_guard guard(*node.lock);
        if (node.gone) {
            return false;
        }
        node.gone = true;
        node.reply.reset();
        while (!node.waiting_in.empty()) {
            urb_slot slot = node.waiting_in.front();
            node.waiting_in.pop_front();
            slot.status = -ESHUTDOWN;
            slot.actual_length = 0;
            client_of(node, slot.client).done.push_back(slot);
        }
        wake_program(node);
    }
    // "remove" while the sysfs record still exists: libudev may look the device up through it.
    announce(bus, node, "remove");
    umockdev_testbed_remove_device(bus.testbed, node.sysfs_path.c_str());
    bus.modules.at(node.module).present = nullptr;
    tell_timeline(bus, node.module, kald12_emu::bus_event::left);
    return true;
}

bool start_bus(emulated_bus& bus) {
    bus.uevents.emplace();
    bus.uevents->root = bus.root_dir;
    bus.uevents->log = bus.log;
    const auto& setups = bus.settings.shared.modules;
    for (int number = 1; number <= kald12_emu::LAST_BUS; ++number) {
        const bool used = std::ranges::any_of(
            setups, [&](const kald12_emu::module_setup& setup) { return setup.bus == number; });
        if (!used) {
            continue;
        }
        const usb_record hub = root_hub_record(number);
        gchar* sysfs = add_to_testbed(bus, hub);
        if (sysfs == nullptr) {
            say(bus.log, "cannot add the root hub of bus %d to the testbed", number);
            return false;
        }
        auto descriptors = hub.descriptors;
        umockdev_testbed_set_attribute_binary(bus.testbed, sysfs, "descriptors", descriptors.data(),
                                              static_cast<gint>(descriptors.size()));
        g_free(sysfs);
    }

    bus.modules.resize(setups.size()); // for good: each module's thread holds on to its own
    for (std::size_t index = 0; index < setups.size(); ++index) {
        bus_module& module = bus.modules[index];
        module.state = kald12_model::start_module(setups[index].model);
        module.setup = &setups[index];
        module.interface = &bus.settings.modules.at(index);
    }
    std::vector<kald12_model::module_state*> states;
    for (bus_module& module : bus.modules) {
        states.push_back(&module.state);
    }
    if (!kald12_emu::read_flashes(bus.settings.shared, states, bus.log)) {
        return false;
    }
    for (std::size_t module = 0; module < bus.modules.size(); ++module) {
        start_worker(bus.modules[module].worker, module);
    }
    bus.timeline = kald12_emu::make_timeline(setups);
    for (const auto& step : kald12_emu::plug_at_start(*bus.timeline)) {
        if (step.kind == kald12_emu::step_kind::plug && !plug(bus, step.module)) {
            return false;
        }
        if (step.kind == kald12_emu::step_kind::wait) {
            carry_out(bus, step);
        }
    }
    return true;
}

void stop_bus(emulated_bus& bus) {
    if (bus.timeline_timer != 0) {
        g_source_remove(bus.timeline_timer);
        bus.timeline_timer = 0;
    }
    if (bus.uevents) {
        if (bus.uevents->waited > 0) {
            tell(bus.log, "%llu uevents waited for a monitor with a full queue",
                 bus.uevents->waited);
        }
        close_uevent_sender(*bus.uevents);
        bus.uevents.reset();
    }
    if (bus.timeline) {
        for (const auto& waiting : kald12_emu::still_waiting(*bus.timeline)) {
            tell(bus.log, "module %zu never got port %s: module %zu stayed plugged in there",
                 waiting.module + 1, port_of(*bus.modules.at(waiting.module).setup).c_str(),
                 waiting.holder + 1);
        }
    }
    // No new programs at the nodes, then each module's thread ends. Each node's socket is given
    // up in its module's own thread, where umockdev's listener waits on it: given up from here,
    // an accept under way there as a program connects left its source behind now and then.
    for (auto& node : bus.nodes) {
        const ioctl_worker& worker = bus.modules.at(node->module).worker;
        if (worker.thread == nullptr) {
            umockdev_ioctl_base_unregister_path(node->handler, node->node.c_str());
            continue;
        }
        g_main_context_invoke_full(
            worker.context, G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto* given_up = static_cast<usb_node*>(data);
                umockdev_ioctl_base_unregister_path(given_up->handler, given_up->node.c_str());
                return G_SOURCE_REMOVE;
            },
            node.get(), nullptr);
    }
    for (bus_module& module : bus.modules) {
        stop_worker(module.worker);
    }
    for (auto& node : bus.nodes) {
        const std::lock_guard guard(*node->lock);
        for (urb_slot& slot : node->waiting_in) {
            forget(slot);
        }
        node->waiting_in.clear();
        for (node_client& client : node->clients) {
            release(client);
        }
        node->clients.clear();
        if (node->fifo >= 0) {
            ::close(node->fifo);
            node->fifo = -1;
        }
        g_clear_object(&node->handler);
    }
}

} // namespace kald12_umockdev
