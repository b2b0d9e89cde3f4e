// A module's port written as Linux names it in sysfs and lsusb -t: the bus, a dash, then the
// hub ports from the root down, joined by dots ("1-2", "3-1.4.2").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "usb/module_port.h"

// Bus up to 255, seven ports up to 255 each, six dots, one dash and the terminating zero.
constexpr std::size_t PORT_NAME_SIZE = 3 + 1 + (MAX_PORT_DEPTH * 3) + (MAX_PORT_DEPTH - 1) + 1;
using port_name = std::array<char, PORT_NAME_SIZE>;

// The name of a port; "unknown" for one whose port path could not be read.
port_name name_of_port(const module_port& port);

// Reads a port name. Only the sysfs form is taken: decimal numbers from 1 to 255 without
// leading zeros or signs (the bus may not be 0 either), one to seven ports.
bool parse_port_name(std::string_view text, module_port& port);

// The hub ports from the root down, as many as the port's depth.
std::span<const std::uint8_t> port_path(const module_port& port);

// Whether two ports are one: the same bus number and hub ports, and, where both know their
// controller, the same controller. A port read from its name knows none, and is the one of that
// name in the listing of the moment.
bool same_port(const module_port& a, const module_port& b);

// Whether port a comes before port b in the order --list shows them: by bus, then by the hub
// ports from the root down.
bool port_before(const module_port& a, const module_port& b);
