#pragma once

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
    usage_error, // an unknown option, a value missing or malformed
};

struct command_options {
    command_action action = command_action::update;
    bool port_given = false;      // --port: serve only the module at this port
    module_port port;             //
    const char* report = nullptr; // --report: the file to append the run's record to
    bool check_reboot = false;    // --check-reboot
    // usage_error: what is wrong ("unknown option", ...) and the argument it is about.
    const char* problem = nullptr;
    const char* argument = nullptr;
};

// Reads the options; the first argument that is wrong decides a usage error. Otherwise --help
// goes before --version, and --version before --list.
command_options parse_command_line(int argc, const char* const* argv);
