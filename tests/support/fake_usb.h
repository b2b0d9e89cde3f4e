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

    // How libusb for Windows meets the device (the bus's keeps_device_objects and
    // drivers_bound_per_device say whether the platform is such a one):
    // - a module that Windows keeps as the same instance across its restart comes back as the
    //   very device object it was, with its old address, once its restart time is over;
    bool keeps_instance = false;
    // - every listing costs this long while the device is attached (a device that libusb for
    //   Windows finds unconfigured: up to 1 s in each listing before libusb 1.0.27);
    int listing_ms = 0;
    // - a module back in its loader as a new instance opens only once its driver is in, this
    //   long after it came back (negative: never); until then an open fails with
    //   no_driver_result;
    int loader_driver_ms = 0;
    int no_driver_result = -12; // LIBUSB_ERROR_NOT_SUPPORTED; -5: LIBUSB_ERROR_NOT_FOUND
    // - a transfer to the module once it has left the bus fails with this (-4, Linux's
    //   LIBUSB_ERROR_NO_DEVICE; on Windows often -1 or -9).
    int gone_result = -4;

    // The appearances of the device on the bus (counted from 1, its first plug) whose hotplug
    // event the program's libusb never got, as when udev's event socket overflows: libusb's
    // default context, which learns of devices after its start only from those events, never
    // lists that appearance. A context started after it does, since it scans the bus.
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

struct bus_script {
    std::vector<plugged_device> devices;
    int init_result = 0;
    std::vector<call_fault> list_faults;
    std::vector<call_fault> open_faults;
    std::vector<call_fault> configuration_faults;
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
    // taken at all, and whether the report file can be written.
    std::vector<std::string> busy_ports;
    bool locks_unavailable = false;
    std::string lock_problem = "/run/lock: Read-only file system"; // why, when unavailable
    bool report_fails = false;
    // The platform's libusb (src/platform/usb_platform.h): Linux's by default; Windows' keeps
    // device objects across re-enumeration and needs a driver bound per device instance.
    bool keeps_device_objects = false;
    bool drivers_bound_per_device = false;
    bool lists_from_hotplug_events = true; // Linux's; Windows' enumerates at every listing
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

} // namespace fake_usb
