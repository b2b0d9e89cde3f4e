// The command line of the emulated module, shared by every transport that carries it (umockdev
// for a program on this host, usbredir for a virtual machine): what the module is and does, how
// it sits on the bus, and where its results go. Parsing only: no transport is started here, and
// nothing exits the process.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "module_model.h"

namespace kald12_emu {

constexpr int DEFAULT_RESTART_DELAY_MS = 300;

// How a libusb call on the emulated module is made to fail. Each transport answers with what its
// kernel interface or wire protocol uses for it (usbdevfs: EBUSY, EIO, ENODEV).
enum class usb_failure { none, busy, io, gone };

struct emulator_settings {
    kald12_model::module_settings module;
    // How long a restarting module stays off the bus before it comes back at a new address.
    int restart_delay_ms = DEFAULT_RESTART_DELAY_MS;
    bool never_returns = false; // after its first restart the module stays off the bus
    // A second module, operative and free of faults, at another port of the same bus; it is
    // there to be left alone.
    bool second_module = false;
    bool open_refused = false; // opening the module is denied (libusb: access)
    usb_failure set_configuration_failure = usb_failure::none;
    usb_failure claim_failure = usb_failure::none;
    std::string flash_out;            // the flash is written here at the end; empty: nowhere
    std::string flash_in;             // the flash starts as this file (an earlier run's flash-out)
    std::string request_log;          // one line per request received; empty: nowhere
    std::string message_log;          // the emulator's own messages; empty: standard error
    bool verbose = false;             // also tell each restart and each fault as it happens
    std::vector<std::string> program; // everything after "--": the program and its arguments
};

enum class parse_status { run, help, error };

struct parse_result {
    parse_status status = parse_status::run;
    std::string error; // for parse_status::error: one line, without a line end
    emulator_settings settings;
    // Options of the form --name or --name=value that this parser does not know, in order, so
    // that a transport can take its own; a transport without options of its own refuses them.
    std::vector<std::string> unknown;
};

// Reads the arguments after the program's name. Everything after the first "--" is the program
// to run, taken as it stands.
parse_result parse_options(std::span<const char* const> args);

// The options that parse_options knows, one per line, for a transport's --help.
std::string_view options_help();

// A fault as the options write it ("stall@block=3,chunk=20"), for messages.
std::string describe_fault(const kald12_model::fault_trigger& fault);

} // namespace kald12_emu
