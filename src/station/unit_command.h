// The command line of a unit: the program itself, run as an ordinary update of one port with the
// station's options, and the two options that put the station's unit number and start into the
// unit's record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "main/command_line.h"
#include "main/run_record.h"
#include "usb/port_name.h"

// The longest command has 12 arguments; then its null pointer, and room to spare.
constexpr std::size_t MOST_UNIT_ARGUMENTS = 16;
// Room for any int in decimal: its sign, ten digits and the null.
constexpr std::size_t UNIT_NUMBER_SIZE = 12;

struct unit_command {
    std::array<const char*, MOST_UNIT_ARGUMENTS> args{}; // ends with a null pointer
    std::size_t count = 0;
    // The texts the arguments point into.
    port_name port{};
    std::array<char, 8> revision{};
    std::array<char, UNIT_NUMBER_SIZE> unit{};
    record_time_text start{}; // the station's start, as the records write it
};

// The command of unit number `unit` at the port, with the revision for a module that arrives in
// its loader (0: none): program --port PORT [--report FILE] [--check-reboot] [hw REVISION]
// --station-unit UNIT --station-start START.
void make_unit_command(const char* program, const command_options& options, const module_port& port,
                       std::uint16_t revision, int unit, const utc_time& start,
                       unit_command& command);

// The arguments without the closing null pointer.
std::span<const char* const> unit_arguments(const unit_command& command);
