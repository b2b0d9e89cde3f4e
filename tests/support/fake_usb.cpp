#include "fake_usb.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include <libusb.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/module_lock.h"
#include "platform/monotonic_clock.h"
#include "platform/record_file.h"
#include "platform/said_lines.h"
#include "platform/standard_error.h"
#include "platform/usb_platform.h"
#include "platform/utc_clock.h"

// The opaque libusb records, as this stand-in keeps them.
struct libusb_device {
    std::size_t plug;
    std::uint8_t address;
    long appears_at_ms;
    std::uint8_t bus; // as libusb numbered it when it last set the object up
    bool alive = true;
    long leaves_at_ms = -1; // a restarted module slow to leave the bus: gone from then on
    int references = 0;
    // A module that keeps its instance across a restart is off the bus meanwhile.
    long away_from_ms = -1;
    long away_until_ms = -1;
    // Opens fail with not_open_result until then: Windows has not started the driver yet.
    long opens_from_ms = 0;
    int not_open_result = 0;
    int appearance = 1; // of its module on the bus, counted from 1 (the first plug)
    // A context of the program's own besides the default one lists its own objects of the
    // devices on the bus, each standing for the default context's object of the device.
    libusb_context* context = nullptr;
    libusb_device* original = nullptr;
};

struct libusb_context {
    bool open = true;
};

struct libusb_device_handle {
    libusb_device* device;
    // A closed handle stays in run_state::handles with this false, so a second close or a late use
    // still reads valid memory and is counted as misuse.
    bool open = true;
    bool claimed = false;
};

namespace fake_usb {
namespace {

// A plugged device, or on the Windows backend the root hub of a host controller.
struct plug_state {
    plugged_device setup;
    kald12_model::module_state module;
    libusb_device* current = nullptr;
    std::optional<kald12_model::transfer_plan> pending;
    std::uint8_t next_address;
    bool pulled_out = false;
    std::optional<host_controller> root_hub_of; // set for a root hub
    std::size_t root_hub = 0;                   // a device's: the plug of its controller's root hub
    int appearances = 0;
};

struct run_state {
    bus_script script;
    std::vector<plug_state> plugs;
    std::deque<libusb_device> devices;   // stable addresses: the program holds pointers to them
    std::deque<libusb_context> contexts; // those the program started besides the default one
    std::deque<libusb_device_handle> handles;
    std::list<std::vector<libusb_device*>> lists; // device lists not freed yet
    std::vector<std::string> calls;
    std::vector<transfer> transfers;
    std::string console;
    std::string errors;
    std::map<std::string, std::string> reports;
    std::vector<std::string> report_files; // the path of each opened, empty once closed
    std::string record_problem;
    std::vector<std::string> locks;
    long now_ms = 0;
    int list_calls = 0, opens = 0, configurations = 0, claims = 0;
    int waits = 0, pauses = 0;
    bool interrupted = false;
    std::string kept_line;
    std::string line_kept_at_interruption;
    int misuses = 0;
};

// The one state behind all functions here. reset() assigns to it in place, so a reference to the
// state stays valid across runs, but pointers to its devices and handles do not.
run_state& run() {
    static run_state state;
    return state;
}

std::string name_of(const libusb_device* device) {
    if (device == nullptr) {
        return "null";
    }
    return std::to_string(device->bus) + ":" + std::to_string(device->address);
}

bool windows_backend() {
    return run().script.backend == usb_backend::windows;
}

// Marks the interruption as arrived when one is scripted for this call; returns whether one
// has arrived by now.
bool interruption_by(interrupted_call during, int call) {
    auto& state = run();
    for (const interruption_arrival& arrival : state.script.interruptions) {
        if (arrival.during == during && arrival.call == call && !state.interrupted) {
            state.interrupted = true;
            state.line_kept_at_interruption = state.kept_line;
        }
    }
    return state.interrupted;
}

void record(std::string call) {
    run().calls.push_back(std::move(call));
}

// Counts the fault and lets the call go on; a test finds it afterwards through misuses().
void misuse_unless(bool fine) {
    if (!fine) {
        ++run().misuses;
    }
}

// A libusb call the program made on a device it holds no reference to is a fault of its own.
void check_held(const libusb_device* device) {
    misuse_unless(device != nullptr && device->references > 0);
}

// The first entry for the call wins. 0 stands for no fault, so an entry with result 0 lets the
// call through.
int scripted_result(const std::vector<call_fault>& faults, int call) {
    for (const call_fault& fault : faults) {
        if (fault.call == call) {
            return fault.result;
        }
    }
    return 0;
}

// Whether the device is still on the bus: it has not left, or not yet.
bool on_bus(const libusb_device* device) {
    if (device->original != nullptr) {
        device = device->original;
    }
    const long now = run().now_ms;
    const bool away =
        device->away_from_ms >= 0 && now >= device->away_from_ms && now < device->away_until_ms;
    return device->alive && !away && (device->leaves_at_ms < 0 || now < device->leaves_at_ms);
}

// The result of a transfer to a device that is no longer on the bus.
int gone_result(const libusb_device* device) {
    return run().plugs.at(device->plug).setup.gone_result;
}

libusb_device* appear(std::size_t plug, long at_ms) {
    auto& state = run();
    plug_state& plugged = state.plugs[plug];
    state.devices.push_back({plug, plugged.next_address++, at_ms, plugged.setup.bus});
    state.devices.back().appearance = ++plugged.appearances;
    plugged.current = &state.devices.back();
    return plugged.current;
}

// Whether the default context, which learns of devices after its start only from hotplug
// events, never heard of this one: it arrived after the start, and its event was missed.
bool unheard_of(const libusb_device& device) {
    const auto& missed = run().plugs.at(device.plug).setup.missed_arrivals;
    return device.appears_at_ms > 0 && std::ranges::find(missed, device.appearance) != missed.end();
}

// The object of a device that a context of the program's own lists, made at its first listing.
libusb_device* object_in(libusb_context* context, libusb_device& device) {
    auto& state = run();
    for (libusb_device& known : state.devices) {
        if (known.context == context && known.original == &device) {
            return &known;
        }
    }
    libusb_device twin = device;
    twin.references = 0;
    twin.context = context;
    twin.original = &device;
    state.devices.push_back(twin);
    return &state.devices.back();
}

// When a device back after its restart opens: once Windows has started its driver.
void starts_driver(libusb_device* device, const plugged_device& setup, long listed_from_ms) {
    if (setup.driver_start_ms != 0) {
        device->opens_from_ms =
            setup.driver_start_ms > 0 && listed_from_ms < LONG_MAX - setup.driver_start_ms
                ? listed_from_ms + setup.driver_start_ms
                : LONG_MAX;
        device->not_open_result = setup.starting_result;
    }
}

// The module leaves the bus after the given time; a restarting one comes back at a new address
// once its restart time has passed since it left, and in its loader may wait for its driver
// there. One that keeps its instance is away for its restart time and then back as the same
// object.
void leave_bus(plug_state& plug, bool comes_back, int after_ms = 0) {
    libusb_device* left = plug.current;
    const long leaves_at = run().now_ms + after_ms;
    const long back_at = leaves_at + plug.setup.restart_ms;
    plug.pending.reset();
    if (comes_back && plug.setup.keeps_instance) {
        left->away_from_ms = leaves_at;
        left->away_until_ms = plug.setup.restart_ms >= 0 ? back_at : LONG_MAX;
        starts_driver(left, plug.setup, left->away_until_ms);
        return;
    }
    if (after_ms > 0) {
        left->leaves_at_ms = leaves_at;
    } else {
        left->alive = false;
    }
    if (comes_back && plug.setup.restart_ms >= 0) {
        // A loader without its driver is not configured, and libusb lists it only once it is.
        const int driver_ms = plug.setup.loader_driver_ms;
        const bool driverless = plug.module.mode == kald12_model::module_mode::loader &&
                                driver_ms != 0 && windows_backend();
        const long listed_from = !driverless     ? back_at
                                 : driver_ms > 0 ? back_at + driver_ms
                                                 : LONG_MAX;
        libusb_device* back = appear(left->plug, listed_from);
        starts_driver(back, plug.setup, listed_from);
    }
}

// Devices whose time to be pulled out has come leave the bus, and so does any device object
// of theirs still to appear after a restart.
void pull_out_due_devices() {
    // Runs at listing, opening and bulk transfers, so a removal takes effect at the first of these
    // once it is due. A read whose timeout crosses the due time still reports a timeout, and the
    // next such call finds the device gone.
    auto& state = run();
    for (std::size_t index = 0; index < state.plugs.size(); ++index) {
        plug_state& plug = state.plugs[index];
        const long due = plug.setup.pulled_out_ms;
        if (plug.pulled_out || due < 0 || state.now_ms < due) {
            continue;
        }
        plug.pulled_out = true;
        plug.pending.reset();
        for (libusb_device& device : state.devices) {
            device.alive = device.alive && device.plug != index;
        }
    }
}

// The Windows backend's bus numbers at the start of a listing, before it takes its references:
// a root hub that nothing holds (itself, or a held device of its controller) is numbered anew,
// and so is every device that nothing holds, with its root hub's number.
void number_buses() {
    auto& state = run();
    const auto held = [&state](std::size_t root_plug) {
        return std::ranges::any_of(state.devices, [&](const libusb_device& device) {
            const plug_state& plug = state.plugs.at(device.plug);
            const bool of_controller = device.plug == root_plug || (!plug.root_hub_of.has_value() &&
                                                                    plug.root_hub == root_plug);
            return of_controller && device.references > 0;
        });
    };
    for (std::size_t index = 0; index < state.plugs.size(); ++index) {
        const plug_state& plug = state.plugs[index];
        if (plug.root_hub_of.has_value() && !held(index)) {
            const host_controller& controller = *plug.root_hub_of;
            const bool renumbered =
                controller.renumbered_at_ms >= 0 && state.now_ms >= controller.renumbered_at_ms;
            plug.current->bus = renumbered ? controller.renumbered_bus : controller.bus;
        }
    }
    for (libusb_device& device : state.devices) {
        const plug_state& plug = state.plugs.at(device.plug);
        if (!plug.root_hub_of.has_value() && device.references == 0) {
            device.bus = state.plugs.at(plug.root_hub).current->bus;
        }
    }
}

int bulk_out(libusb_device_handle* handle, std::span<const std::uint8_t> data, int& taken) {
    using kald12_model::bus_move;
    if (!on_bus(handle->device)) {
        return gone_result(handle->device);
    }
    auto& plug = run().plugs.at(handle->device->plug);
    const auto plan = kald12_model::handle_request(plug.module, data);
    if (plan.out == kald12_model::out_end::stalled) {
        plug.pending.reset();
        return LIBUSB_ERROR_PIPE;
    }
    taken = static_cast<int>(plan.taken);
    plug.pending = plan;
    if (plan.then == bus_move::restarts) {
        leave_bus(plug, true, plan.leave_after_ms);
    } else if (plan.then == bus_move::vanishes) {
        leave_bus(plug, false);
    }
    return 0;
}

int bulk_in(libusb_device_handle* handle, unsigned char* data, int length, unsigned int timeout,
            int& received) {
    using kald12_model::in_end;
    if (!on_bus(handle->device)) {
        return gone_result(handle->device);
    }
    auto& plug = run().plugs.at(handle->device->plug);
    const auto plan = plug.pending;
    plug.pending.reset();
    if (!plan || plan->in == in_end::nothing) {
        run().now_ms += timeout;
        return on_bus(handle->device) ? LIBUSB_ERROR_TIMEOUT : gone_result(handle->device);
    }
    if (plan->in == in_end::stalled) {
        return LIBUSB_ERROR_PIPE;
    }
    const auto size = std::min(plan->reply_length, static_cast<std::size_t>(length));
    std::copy_n(plan->reply.begin(), size, data);
    received = static_cast<int>(size);
    return 0;
}

// Null means that nothing is scripted for the transfer. A scripted reply without bytes is
// different: it gives a successful read of length 0.
const std::vector<std::uint8_t>* scripted_reply_for(int transfer_number) {
    for (const scripted_reply& reply : run().script.replies) {
        if (reply.transfer == transfer_number) {
            return &reply.bytes;
        }
    }
    return nullptr;
}

// The Windows backend's controllers, each a plug of its own after the devices, as its root hub:
// the script's, or one for each bus number of the devices.
void add_root_hubs() {
    auto& state = run();
    const std::size_t device_plugs = state.plugs.size();
    std::vector<host_controller> controllers = state.script.controllers;
    const bool by_bus = controllers.empty();
    for (std::size_t index = 0; by_bus && index < device_plugs; ++index) {
        const std::uint8_t bus = state.plugs[index].setup.bus;
        if (std::ranges::none_of(controllers, [bus](const auto& c) { return c.bus == bus; })) {
            controllers.push_back({bus});
        }
    }
    for (const host_controller& controller : controllers) {
        plugged_device root_hub;
        root_hub.vendor = 0x1D6B;
        root_hub.product = 0x0002;
        root_hub.bus = controller.bus;
        root_hub.address = 1;
        root_hub.ports.clear();
        root_hub.arrives_ms = controller.arrives_ms;
        state.plugs.push_back({root_hub, kald12_model::start_module(root_hub.module), nullptr,
                               std::nullopt, root_hub.address, false, controller, 0});
    }
    for (std::size_t index = 0; index < device_plugs; ++index) {
        plug_state& plug = state.plugs[index];
        std::size_t controller = plug.setup.controller;
        if (by_bus) {
            const auto found = std::ranges::find_if(
                controllers, [&plug](const auto& c) { return c.bus == plug.setup.bus; });
            controller = static_cast<std::size_t>(found - controllers.begin());
        }
        plug.root_hub = device_plugs + controller;
        plug.setup.bus = controllers.at(controller).bus;
    }
}

} // namespace

void reset(const bus_script& script) {
    auto& state = run();
    state = run_state{};
    state.script = script;
    forget_said_lines();
    // Room for the transfers of a whole update, so that recording them costs no reallocation.
    constexpr std::size_t UPDATE_TRANSFERS = 6000;
    state.transfers.reserve(UPDATE_TRANSFERS);
    for (const plugged_device& setup : script.devices) {
        state.plugs.push_back({setup, kald12_model::start_module(setup.module), nullptr,
                               std::nullopt, setup.address, false, std::nullopt, 0});
    }
    const std::size_t device_plugs = state.plugs.size();
    if (script.backend == usb_backend::windows) {
        add_root_hubs();
    }
    // Root hubs first, as libusb for Windows lists them; the devices in the order they arrived.
    for (std::size_t plug = device_plugs; plug < state.plugs.size(); ++plug) {
        appear(plug, state.plugs[plug].setup.arrives_ms);
    }
    for (std::size_t plug = 0; plug < device_plugs; ++plug) {
        appear(plug, state.plugs[plug].setup.arrives_ms);
    }
}

const std::vector<std::string>& calls() {
    return run().calls;
}

std::vector<std::string> usb_calls() {
    std::vector<std::string> usb;
    std::ranges::copy_if(run().calls, std::back_inserter(usb), [](const std::string& call) {
        return !call.starts_with("print ") && call != "wait" && !call.starts_with("pause ") &&
               !call.starts_with("error ") && !call.starts_with("lock ") &&
               !call.starts_with("unlock ") && !call.starts_with("append ") &&
               !call.starts_with("report ");
    });
    return usb;
}

const std::vector<transfer>& transfers() {
    return run().transfers;
}
const std::string& console() {
    return run().console;
}
const std::string& errors() {
    return run().errors;
}
std::string report_of(const std::string& file) {
    const auto found = run().reports.find(file);
    return found == run().reports.end() ? std::string() : found->second;
}
int report_files_open() {
    return static_cast<int>(std::ranges::count_if(
        run().report_files, [](const std::string& path) { return !path.empty(); }));
}
const std::vector<std::string>& locks_held() {
    return run().locks;
}
const kald12_model::module_state& module(std::size_t index) {
    return run().plugs.at(index).module;
}
int misuses() {
    return run().misuses;
}
long elapsed_ms() {
    return run().now_ms;
}
int listings() {
    return run().list_calls;
}
int opens() {
    return run().opens;
}
bool interrupted() {
    return run().interrupted;
}
const std::string& kept_line() {
    return run().kept_line;
}
const std::string& line_kept_at_interruption() {
    return run().line_kept_at_interruption;
}

// An unfreed list counts as one besides the references its entries hold: a list of two devices
// gives 3.
int references_held() {
    int held = static_cast<int>(run().lists.size());
    for (const auto& device : run().devices) {
        held += device.references;
    }
    return held;
}

} // namespace fake_usb

using fake_usb::check_held;
using fake_usb::misuse_unless;
using fake_usb::name_of;
using fake_usb::record;
using fake_usb::run;

// libusb, as far as the program uses it.

int libusb_init(libusb_context** context) {
    if (context == nullptr) {
        record("init");
        return run().script.init_result;
    }
    record("init context");
    *context = &run().contexts.emplace_back();
    return 0;
}

void libusb_exit(libusb_context* context) {
    if (context == nullptr) {
        record("exit");
        return;
    }
    record("exit context");
    misuse_unless(context->open);
    context->open = false;
    // Every object of the context must have been given back before it ends.
    for (const libusb_device& device : run().devices) {
        misuse_unless(device.context != context || device.references == 0);
    }
}

ssize_t libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    auto& state = run();
    misuse_unless(context == nullptr || context->open);
    record(context == nullptr ? "get_device_list" : "get_device_list context");
    fake_usb::pull_out_due_devices();
    if (fake_usb::windows_backend()) {
        fake_usb::number_buses();
    }
    if (const int fault = fake_usb::scripted_result(state.script.list_faults, ++state.list_calls)) {
        return fault;
    }
    // Devices are listed in the order they arrived, so a module that restarted comes after
    // the devices that stayed on the bus. A context started now scans the bus itself; the
    // default context lists what its hotplug events told it.
    auto& listed = state.lists.emplace_back();
    long listing_ms = 0;
    const std::size_t known = state.devices.size(); // not the objects this listing adds
    for (std::size_t index = 0; index < known; ++index) {
        libusb_device& device = state.devices[index];
        if (device.context != nullptr || !fake_usb::on_bus(&device) ||
            device.appears_at_ms > state.now_ms) {
            continue;
        }
        if (context == nullptr && fake_usb::unheard_of(device)) {
            continue;
        }
        libusb_device* entry = context == nullptr ? &device : fake_usb::object_in(context, device);
        ++entry->references;
        listed.push_back(entry);
        listing_ms += state.plugs.at(device.plug).setup.listing_ms;
    }
    listed.push_back(nullptr);
    state.now_ms += listing_ms; // what the listing cost, seen as it returns
    *list = listed.data();
    return static_cast<ssize_t>(listed.size() - 1);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    record("free_device_list " + std::to_string(unref_devices));
    auto& lists = run().lists;
    // The program's pointer is the address of a vector's first entry, which identifies the list.
    // An unknown pointer, or a list freed twice, is counted as misuse and otherwise ignored.
    const auto listed =
        std::ranges::find_if(lists, [list](const auto& entries) { return entries.data() == list; });
    misuse_unless(listed != lists.end());
    if (listed == lists.end()) {
        return;
    }
    // Must run before the erase, which frees the memory that list points to.
    for (libusb_device** entry = list; *entry != nullptr && unref_devices != 0; ++entry) {
        --(*entry)->references;
    }
    lists.erase(listed);
}

// Does not look at the bus, so a device that has left can still be described as long as a
// reference to it is held.
int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    record("get_device_descriptor " + name_of(device));
    check_held(device);
    const auto& setup = run().plugs.at(device->plug).setup;
    if (setup.descriptor_fails) {
        return LIBUSB_ERROR_IO;
    }
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->idVendor = setup.vendor;
    descriptor->idProduct = setup.product;
    descriptor->bNumConfigurations = 1;
    return 0;
}

uint8_t libusb_get_bus_number(libusb_device* device) {
    record("get_bus_number " + name_of(device));
    check_held(device);
    return device->bus;
}

// On the Windows backend a device's parent is its controller's root hub (the hubs between them
// are not modelled: the top of the chain is what matters); Linux's parents are not modelled.
libusb_device* libusb_get_parent(libusb_device* device) {
    record("get_parent " + name_of(device));
    check_held(device);
    const auto& plug = run().plugs.at(device->plug);
    if (!fake_usb::windows_backend() || plug.root_hub_of.has_value()) {
        return nullptr;
    }
    return run().plugs.at(plug.root_hub).current;
}

uint8_t libusb_get_device_address(libusb_device* device) {
    record("get_device_address " + name_of(device));
    check_held(device);
    return device->address;
}

int libusb_get_port_numbers(libusb_device* device, uint8_t* port_numbers, int port_numbers_len) {
    record("get_port_numbers " + name_of(device));
    check_held(device);
    const auto& plug = run().plugs.at(device->plug);
    if (plug.root_hub_of.has_value()) {
        return 0; // a root hub has no port above it
    }
    const auto& ports = plug.setup.ports;
    if (ports.empty()) {
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    if (static_cast<int>(ports.size()) > port_numbers_len) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    std::ranges::copy(ports, port_numbers);
    return static_cast<int>(ports.size());
}

libusb_device* libusb_ref_device(libusb_device* device) {
    record("ref " + name_of(device));
    // Checked before the count rises, or the new reference would itself satisfy the check.
    check_held(device);
    ++device->references;
    return device;
}

void libusb_unref_device(libusb_device* device) {
    record("unref " + name_of(device));
    check_held(device);
    --device->references;
}

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    auto& state = run();
    record("open " + name_of(device));
    check_held(device);
    fake_usb::pull_out_due_devices();
    if (const int fault = fake_usb::scripted_result(state.script.open_faults, ++state.opens)) {
        return fault;
    }
    if (!fake_usb::on_bus(device)) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    const libusb_device& itself = device->original != nullptr ? *device->original : *device;
    if (state.now_ms < itself.opens_from_ms) {
        return itself.not_open_result;
    }
    state.handles.push_back({device});
    ++device->references;
    *handle = &state.handles.back();
    return 0;
}

// Drops the reference that libusb_open took. An unreleased claim is not counted as misuse here.
void libusb_close(libusb_device_handle* handle) {
    record("close " + name_of(handle->device));
    misuse_unless(handle->open);
    handle->open = false;
    --handle->device->references;
}

int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    auto& state = run();
    record("set_configuration " + std::to_string(configuration));
    misuse_unless(handle->open);
    if (const int fault =
            fake_usb::scripted_result(state.script.configuration_faults, ++state.configurations)) {
        return fault;
    }
    if (fake_usb::windows_backend()) {
        // libusb for Windows sends no request: it claims interface 0 for it, and takes any
        // failure of that claim for no interface found; then only the configuration that
        // Windows set is accepted. The claim is given back as the request completes.
        const int claim = fake_usb::scripted_result(state.script.claim_faults, ++state.claims);
        if (claim != 0 || !fake_usb::on_bus(handle->device)) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        return configuration == 1 ? 0 : LIBUSB_ERROR_NOT_SUPPORTED;
    }
    return fake_usb::on_bus(handle->device) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

// Unlike libusb_set_configuration, this does not ask whether the device is still there; a later
// transfer finds out. A scripted fault leaves the interface unclaimed.
int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    auto& state = run();
    record("claim_interface " + std::to_string(interface_number));
    misuse_unless(handle->open && !handle->claimed);
    if (const int fault = fake_usb::scripted_result(state.script.claim_faults, ++state.claims)) {
        return fault;
    }
    handle->claimed = true;
    return 0;
}

int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
    record("release_interface " + std::to_string(interface_number));
    misuse_unless(handle->open && handle->claimed);
    // The claim ends even if the device has gone and the call reports an error, so a second
    // release is misuse.
    handle->claimed = false;
    return fake_usb::on_bus(handle->device) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    auto& state = run();
    // The top bit of the endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
    const bool out = (endpoint & LIBUSB_ENDPOINT_IN) == 0;
    record(std::string(out ? "bulk out " : "bulk in ") + std::to_string(length));
    misuse_unless(handle != nullptr && handle->open && handle->claimed);
    misuse_unless(length >= 0 && length <= 64 && transferred != nullptr);

    fake_usb::pull_out_due_devices();
    fake_usb::transfer seen{endpoint, {}, length, timeout, 0};
    seen.plug = handle->device->plug;
    seen.address = handle->device->address;
    seen.at_ms = state.now_ms;
    int received = 0;
    // The transfer is stored at the end of this function, so its own number is one more than those
    // stored so far.
    const auto number = static_cast<int>(state.transfers.size()) + 1;
    // A fault comes before a scripted reply for the same number. The pending reply is left in
    // place, so a repeated read can still fetch it.
    if (const int fault = fake_usb::scripted_result(state.script.transfer_faults, number)) {
        seen.result = fault;
        if (out) {
            seen.bytes.assign(data, data + length); // what the program tried to send
        }
    } else if (const auto* reply = fake_usb::scripted_reply_for(number); reply != nullptr && !out) {
        const auto size = std::min(reply->size(), static_cast<std::size_t>(length));
        std::copy_n(reply->begin(), size, data);
        received = static_cast<int>(size);
        seen.bytes.assign(data, data + received);
        // The module's own reply is thrown away; otherwise the next read would receive it one
        // exchange late.
        state.plugs.at(handle->device->plug).pending.reset();
    } else if (out) {
        seen.bytes.assign(data, data + length);
        seen.result = fake_usb::bulk_out(handle, seen.bytes, received);
    } else {
        seen.result = fake_usb::bulk_in(handle, data, length, timeout, received);
        // After a failed read received is still 0, so no bytes are noted.
        seen.bytes.assign(data, data + received);
    }
    *transferred = received;
    seen.transferred = received;
    state.transfers.push_back(std::move(seen));
    // Marked after the transfer is stored, so the transfer keeps its result and the program learns
    // of the interruption later, from pending_interruption() or its next wait or pause.
    static_cast<void>(fake_usb::interruption_by(fake_usb::interrupted_call::transfer, number));
    return state.transfers.back().result;
}

// The console and the clock: recorded, never waited for.

namespace {

// The whole text of a print, however long, as the program's console writes it out.
std::string formatted(const char* format, va_list arguments) {
    va_list again;
    // The first vsnprintf, which measures, uses up the arguments; the second, which writes, needs
    // its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    // A negative length reports a formatting error and becomes an empty text.
    std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
    static_cast<void>(std::vsnprintf(text.data(), text.size() + 1, format, again));
    va_end(again);
    return text;
}

} // namespace

// C variadic, as the program declares it.
void console_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);
    run().console += text;
    record("print " + text);
    note_said(said_stream::output, text);
}

void error_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);
    run().errors += text;
    record("error " + text);
    note_said(said_stream::error, text);
}

// The platform's lock, its report file and its clock: the lock is a name in a list, the file a
// string, the time fixed.

lock_outcome take_module_lock(const char* port_name, module_lock& lock) {
    auto& state = run();
    record(std::string("lock ") + port_name);
    if (state.script.locks_unavailable) {
        return lock_outcome::unavailable;
    }
    // A port counts as busy when the script says so or when this run already holds it, so taking
    // the same lock twice fails.
    const auto holds = [port_name](const std::string& port) { return port == port_name; };
    if (std::ranges::any_of(state.script.busy_ports, holds) ||
        std::ranges::any_of(state.locks, holds)) {
        return lock_outcome::busy;
    }
    state.locks.emplace_back(port_name);
    // The number of locks now held, 1 for the first. Release looks at the sign alone: negative
    // means that nothing is held.
    lock.handle = static_cast<std::intptr_t>(state.locks.size());
    return lock_outcome::taken;
}

void release_module_lock(module_lock& lock) {
    if (lock.handle < 0) {
        return;
    }
    auto& locks = run().locks;
    misuse_unless(!locks.empty());
    if (!locks.empty()) {
        // Drops the lock taken last, whichever handle is given, so several locks must be released
        // in reverse order.
        record("unlock " + locks.back());
        locks.pop_back();
    }
    lock.handle = -1;
}

const char* lock_problem() {
    return run().script.lock_problem.c_str();
}

bool open_record_file(const char* path, record_file& file) {
    auto& state = run();
    record(std::string("report open ") + path);
    if (!state.script.report_open_fails_with.empty()) {
        state.record_problem = state.script.report_open_fails_with;
        return false;
    }
    state.report_files.emplace_back(path);
    file.handle = static_cast<std::intptr_t>(state.report_files.size() - 1);
    return true;
}

// The path of the open report file, or "" (and a misuse) for a file not open.
std::string closing(record_file& file) {
    auto& files = run().report_files;
    const bool open = file.handle >= 0 && static_cast<std::size_t>(file.handle) < files.size() &&
                      !files[static_cast<std::size_t>(file.handle)].empty();
    misuse_unless(open);
    std::string path;
    if (open) {
        path = std::exchange(files[static_cast<std::size_t>(file.handle)], std::string());
    }
    file.handle = -1;
    return path;
}

bool append_record(record_file& file, std::span<const char> text) {
    auto& state = run();
    const std::string path = closing(file);
    record("append " + path);
    if (state.script.report_fails) {
        state.record_problem = "No space left on device";
        return false;
    }
    state.reports[path].append(text.data(), text.size());
    return true;
}

void close_record_file(record_file& file) {
    if (file.handle >= 0) {
        record("report close " + closing(file));
    }
}

const char* record_problem() {
    return run().record_problem.c_str();
}

utc_time utc_now() {
    return {2026, 12, 25, 9, 5, 7};
}

// Debian 12's libusb on the Linux backend, the Windows build's on the Windows one.
const libusb_version* libusb_get_version() {
    static const libusb_version linux_version{1, 0, 26, 11724, "", "https://libusb.info"};
    static const libusb_version windows_version{1, 0, 30, 12037, "", "https://libusb.info"};
    return fake_usb::windows_backend() ? &windows_version : &linux_version;
}

key_wait wait_for_character() {
    auto& state = run();
    record("wait");
    // An interruption is considered before the end of input, so it wins when both are scripted.
    if (fake_usb::interruption_by(fake_usb::interrupted_call::wait, ++state.waits)) {
        return key_wait::interrupted;
    }
    return state.script.input_at_end ? key_wait::end_of_input : key_wait::key;
}

bool pause_ms(int milliseconds) {
    auto& state = run();
    record("pause " + std::to_string(milliseconds));
    if (fake_usb::interruption_by(fake_usb::interrupted_call::pause, ++state.pauses)) {
        // The clock does not move. Since the interruption stays in force, later pauses in the run
        // return at once as well.
        return false; // cut short as it began
    }
    state.now_ms += milliseconds;
    return true;
}

bool pending_interruption() {
    return run().interrupted;
}

long long monotonic_ms() {
    return run().now_ms;
}

bool usb_keeps_device_objects() {
    return fake_usb::windows_backend();
}

bool usb_drivers_bound_per_device() {
    return fake_usb::windows_backend();
}

bool usb_lists_devices_before_they_open() {
    return fake_usb::windows_backend();
}

bool usb_bus_numbers_name_controllers() {
    return !fake_usb::windows_backend();
}

bool usb_lists_from_hotplug_events() {
    return !fake_usb::windows_backend();
}

void keep_line_for_second_interruption(std::string_view line) {
    run().kept_line = line;
}

int interruption_status() {
    return 128 + 2; // as a Ctrl-C ends a process
}
