// The options every transport of the emulated module shares (umockdev for a program on this
// host, usbredir for a virtual machine): which modules sit on the bus, what each is and does,
// and where the results go. Parsing only: no transport is started here, and nothing exits.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module_model.h"
#include "option_table.h"

namespace kald12_emu {

constexpr int DEFAULT_RESTART_DELAY_MS = 300;
constexpr int LAST_PORT = 15;    // a root hub has at most 15 ports
constexpr int LAST_BUS = 32;     // enough for every module on a bus of its own
constexpr int MOST_MODULES = 32; // modules in all, on every bus together

// What a module's plug or pull waits for: the start of the program under the emulator, or the
// first time another module does something on the bus.
enum class bus_event {
    started,  // the program under the emulator started (kald12-redir: it has every connection)
    left,     // the module left the bus, for whatever reason: a restart, a vanish, a pull
    loader,   // it came back onto the bus in its loader after a restart
    writing,  // it took its first data-write request
    rebooted, // it came back in its application firmware after a reset sent to its loader
    pulled,   // it was pulled out
};

// WHEN of --plug-at and --pull-at: that long after the event.
struct bus_moment {
    bus_event event = bus_event::started;
    int module = 0; // from 1, as the options count the modules; 0 for started
    int after_ms = 0;
};

// One module on the emulated bus.
struct module_setup {
    kald12_model::module_settings model;
    // How long a restarting module stays off the bus before it comes back at a new address.
    int restart_delay_ms = DEFAULT_RESTART_DELAY_MS;
    bool never_returns = false; // after its first restart the module stays off the bus
    int bus = 1;                // its root hub (kald12-emu's --bus)
    int port = 0;               // its port on the root hub; 0 until placed (see finish_settings)
    // When it is first plugged in (none: from the start) and pulled out for good (none: never).
    std::optional<bus_moment> plug_at;
    std::optional<bus_moment> pull_at;
    std::string flash_in;    // the flash starts as this file (an earlier run's flash-out)
    std::string flash_out;   // the flash is written here at the end; empty: nowhere
    std::string request_log; // its requests, one per line; empty: module 1's file
    bool loader_hw_given = false;
};

struct shared_settings {
    std::vector<module_setup> modules{1}; // module 1 first, as the options describe them
    bool bystander = false;               // --second-module: one more factory module at the end
    std::string message_log;              // the emulator's own messages, appended; empty: stderr
    bool verbose = false;                 // also tell what happens on the bus as it happens
    std::vector<std::string> program;     // everything after "--": the program and its arguments
};

// The shared options; the module options apply to the module being described: module 1 until
// the first --module, then each --module's own.
std::span<const option<shared_settings>> shared_options();

// After parsing: the bystander added, each module's loader revision and port settled (on each
// bus, its first module at the highest port, so that a program taking the first module listed
// finds module 1 first), and whatever can never work refused: two modules at one port that would
// be there at the same time for good, a plug or pull that waits for what never comes. An error
// line, or empty.
std::string finish_settings(shared_settings& settings);

// A transport's own record of each module, one per module of the shared list: while the options
// are read, the record of the module being described.
template <typename record>
record& described_record(std::vector<record>& records, const shared_settings& settings) {
    records.resize(settings.modules.size());
    return records.back();
}

// Reads the command line of a transport with options of its own, and a record of its own for
// each module: afterwards there is one for every module, the bystander's among them.
template <typename own, typename record>
parse_outcome parse_command_line(std::span<const char* const> args, shared_settings& settings,
                                 std::span<const option<own>> own_table, own& own_target,
                                 std::vector<record>& own_records) {
    parse_outcome outcome =
        parse_tables(args, shared_options(), settings, own_table, own_target, settings.program);
    if (outcome.status == parse_status::run) {
        outcome.error = finish_settings(settings);
        outcome.status = outcome.error.empty() ? parse_status::run : parse_status::error;
    }
    own_records.resize(settings.modules.size());
    return outcome;
}

// The module being described while the options are read: the last one so far.
module_setup& described_module(shared_settings& settings);

// A version word: decimal, 0x hexadecimal, or major.minor with each part 0 to 255.
bool parse_word(std::string_view text, std::uint16_t& word);
bool parse_count(std::string_view text, int& count); // decimal, 0 or more

// A fault as the options write it ("stall@block=3,chunk=20"), for messages.
std::string describe_fault(const kald12_model::fault_trigger& fault);

// WHEN of --plug-at and --pull-at: MS, or EVENT:N with an optional +MS. False when it is neither.
bool parse_moment(std::string_view text, bus_moment& moment);
// A moment as the options write it ("left:1+500", "2000"), for messages.
std::string describe_moment(const bus_moment& moment);
// The name of the event in WHEN ("left"), "start" for the program's start.
std::string_view event_name(bus_event event);

} // namespace kald12_emu
