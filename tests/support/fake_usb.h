// A scripted stand-in for the parts of libusb the program uses, and for its console and clock
// helpers. Modules on a simulated bus are driven by the module model; every call the program
// makes is recorded, in order, together with its console output, its waits and its pauses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module_model.h"

namespace fake_usb {

// One device plugged into the simulated bus. A module keeps its place on the bus across its
// restarts but comes back as a new device object at a new address each time, unless it keeps
// its instance (below).
struct plugged_device {
    std::uint16_t vendor = 0x04D8;
    std::uint16_t product = 0x3101;
    // On the Windows backend, the number of its controller when the bus names no controllers.
    std::uint8_t bus = 1;
    std::uint8_t address = 5;
    std::vector<std::uint8_t> ports{1}; // empty: the port path cannot be read
    bool descriptor_fails = false;
    // How long a restarting module stays off the bus; negative: it never comes back.
    int restart_ms = 300;
    kald12_model::module_settings module;
    // When the device is plugged in, and when it is pulled out for good (negative: never), on
    // the run's clock, which moves with the program's pauses, with reads that time out and with
    // listings that take time.
    long arrives_ms = 0;
    long pulled_out_ms = -1;

    // How libusb for Windows (1.0.30) meets the device, on a bus whose backend is Windows':
    // - a module that Windows keeps as the same instance across its restart comes back as the
    //   very device object it was, with its old address, once its restart time is over;
    bool keeps_instance = false;
    // - every listing costs this long while the device is attached (libusb asks the hub about
    //   every device; before libusb 1.0.27 up to 1 s more for one that Windows had not
    //   configured);
    int listing_ms = 0;
    // - a module back in its loader as a new instance has no driver at first: Windows does not
    //   configure it and libusb leaves it out of every listing, until its driver is in, this long
    //   after it came back (negative: never);
    int loader_driver_ms = 0;
    // - a device is listed as soon as Windows reports it present (a kept instance once it is
    //   back, a new one once its driver is in), and opens only this long later, once Windows has
    //   started its driver (negative: never, as for a device that another driver serves); until
    //   then an open fails with starting_result (-4, -1; -12 or -5 for want of WinUSB);
    int driver_start_ms = 0;
    int starting_result = -4; // LIBUSB_ERROR_NO_DEVICE
    // - the host controller it hangs from, where the bus names its controllers: an index into
    //   them (otherwise the one of its bus number);
    std::size_t controller = 0;
    // - a transfer to the module once it has left the bus fails with this (-4, Linux's
    //   LIBUSB_ERROR_NO_DEVICE; on Windows often -1 or -9).
    int gone_result = -4;

    // The appearances of the device on the bus (counted from 1, its first plug) whose hotplug
    // event the program's libusb never got, as when udev's event socket overflows: libusb's
    // default context on Linux, which learns of devices after its start only from those events,
    // never lists that appearance. A context started after it does, since it scans the bus.
    std::vector<int> missed_arrivals;
};

// A failed libusb call, by the order of its kind of call (counted from 1) in the run.
struct call_fault {
    int call = 1;
    int result = 0;
};

struct scripted_reply {
    int transfer = 1; // counted over all bulk transfers of the run, like transfer_faults
    std::vector<std::uint8_t> bytes;
};

// An interruption (Ctrl-C, a termination request) that arrives during the n-th call of a kind
// (counted from 1): a wait or a pause is cut short by it, a bulk transfer completes first.
enum class interrupted_call { wait, pause, transfer };
struct interruption_arrival {
    interrupted_call during = interrupted_call::wait;
    int call = 1;
};

// The libusb backend the bus behaves as, with the answers of src/platform/usb_platform.h.
enum class usb_backend {
    linux_usbfs, // a new object at a new address for every enumeration; no drivers; no root
                 // hubs listed, and libusb_get_parent gives null
    windows,     // libusb 1.0.30 for Windows: device objects kept across re-enumeration, WinUSB
                 // bound per device, devices listed before they open, root hubs as parents, bus
                 // numbers counted in each listing, set_configuration claiming interface 0
};

// A host controller of the Windows backend, listed as its root hub (vendor 1D6B) before the
// devices. libusb numbers root hubs in each listing: one that nothing holds is numbered anew
// (bus, or renumbered_bus from renumbered_at_ms on: a controller came or went before it in
// Windows' order), one that a held device keeps alive keeps its number, and a device listed anew
// takes its root hub's number of that listing.
struct host_controller {
    std::uint8_t bus = 1;
    long arrives_ms = 0;
    long renumbered_at_ms = -1;
    std::uint8_t renumbered_bus = 0;
};

struct bus_script {
    std::vector<plugged_device> devices;
    usb_backend backend = usb_backend::linux_usbfs;
    // The Windows backend's controllers, in Windows' order; none given: one for each bus number
    // of the devices, each device on the one of its bus.
    std::vector<host_controller> controllers;
    int init_result = 0;
    std::vector<call_fault> list_faults;
    std::vector<call_fault> open_faults;
    std::vector<call_fault> configuration_faults;
    // Claims of interface 0, counted from 1; on the Windows backend set_configuration's own
    // claim is one of them.
    std::vector<call_fault> claim_faults;
    // A bulk transfer that fails with the given result before the module sees it, counted over
    // all bulk transfers of the run.
    std::vector<call_fault> transfer_faults;
    // A bulk IN transfer answered with exactly these bytes instead of the module's reply.
    std::vector<scripted_reply> replies;
    // Standard input at its end (scripted, nobody to answer), rather than an operator at a
    // terminal who answers every wait.
    bool input_at_end = false;
    std::vector<interruption_arrival> interruptions; // the first one to arrive counts
    // The platform's side: ports whose lock another process holds, whether no lock can be
    // taken at all, why the report file cannot be opened (empty: it opens), and whether the
    // record cannot be appended to it.
    std::vector<std::string> busy_ports;
    bool locks_unavailable = false;
    // Why, when unavailable.
    std::string lock_problem = "the abstract socket @kald12-update/1-1: Operation not permitted";
    std::string report_open_fails_with;
    bool report_fails = false;
};

struct transfer {
    unsigned char endpoint;
    std::vector<std::uint8_t> bytes; // OUT: what was handed over, also when it failed;
                                     // IN: what was received
    int length;                      // the length the program passed
    unsigned int timeout;
    int result;
    int transferred = 0; // the byte count libusb reported
    // Which device carried it: the plugged device (its index in the script), the address it had
    // then, and when on the run's clock.
    std::size_t plug = 0;
    std::uint8_t address = 0;
    long at_ms = 0;
};

// Sets up a new run. Everything recorded by the previous one is forgotten.
void reset(const bus_script& script);

// Every call of the run in order, one line each, e.g. "open 1:5", "bulk out 4", "print ...".
const std::vector<std::string>& calls();
// Only the libusb calls of calls(), without the console, the waits and the pauses.
std::vector<std::string> usb_calls();
const std::vector<transfer>& transfers();
// The console text, all prints joined.
const std::string& console();
// Standard error, all its prints joined.
const std::string& errors();
// What was appended to each report file, by file name.
std::string report_of(const std::string& file);
// Report files the program opened and has not closed yet.
int report_files_open();
// The locks the program holds now, by port name.
const std::vector<std::string>& locks_held();
// The state of the n-th plugged device's module (its flash, its request log).
const kald12_model::module_state& module(std::size_t index);
// Device references and device lists the program still holds, and calls it made on devices or
// handles it no longer held.
int references_held();
int misuses();
long elapsed_ms();
// The listings of the run so far, and the opens.
int listings();
int opens();
// Whether an interruption has arrived in the run so far.
bool interrupted();
// The line the program keeps for a second interruption (keep_line_for_second_interruption): now,
// and as it was when the first interruption arrived.
const std::string& kept_line();
const std::string& line_kept_at_interruption();

} // namespace fake_usb
