#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/utc_clock.h"
#include "station/station_limits.h"
#include "usb/module_discovery.h"

// Stores in hw_revision the low 16 bits of the number after each "hw" argument; the last wins.
// Every other argument is passed over without a word.
void scan_command_line(int argc, const char* const* argv);

// What the command line asks for. Words without a dash are passed over (they are the "hw"
// pair's business, see scan_command_line). The word after "hw" is its number, whatever it
// looks like, and still an option where it is one, so that "hw --port 1-2" (an empty number in
// a script) serves the module at 1-2 and no other: only a word with one dash that is no option
// ("hw -1") is the number alone.
enum class command_action {
    update,      // the ordinary run
    help,        // --help, -h
    version,     // --version, -V
    list,        // --list
    station,     // --station: one unit after the other at each port, side by side
    usage_error, // an unknown option, a value missing or malformed
};

// A port the station is limited to, with the revision for a module that arrives there in its
// loader ("--port 1-3=258"); 0: none given.
struct station_port {
    module_port port;
    std::uint16_t revision = 0;
};

struct command_options {
    command_action action = command_action::update;
    bool port_given = false;      // --port: serve only the module at this port
    module_port port;             //
    const char* report = nullptr; // --report: the file to append the run's record to
    bool check_reboot = false;    // --check-reboot
    // The station's own: --units, the ports it is limited to (every --port), and the revision
    // for all of its units (hw NUMBER: checked, unlike a single run's).
    int units = 0; // 0: until told to stop
    std::size_t station_port_count = 0;
    std::array<station_port, MAX_STATION_PORTS> station_ports{};
    std::uint16_t station_revision = 0;
    // A unit of a station: its number and the station's start, for the run's record.
    int station_unit = 0; // 0: not a unit
    utc_time station_start{};
    // usage_error: what is wrong ("unknown option", ...) and the argument it is about.
    const char* problem = nullptr;
    const char* argument = nullptr;
};

// Reads the options; the first argument that is wrong decides a usage error, then an option
// that does not fit with another (--station with --list, ...). Otherwise --help goes before
// --version, --version before --list, and --list before --station. With --station every --port
// adds a port; otherwise the last --port wins, as it always did.
command_options parse_command_line(int argc, const char* const* argv);
