// The command line of a unit: the program itself, run as an ordinary update of one port with the
// station's options, and the two options that put the station's unit number and start into the
// unit's record.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "main/command_line.h"
#include "usb/port_name.h"

// The longest command has 12 arguments; then its null pointer, and room to spare.
constexpr std::size_t MOST_UNIT_ARGUMENTS = 16;
// Room for any int in decimal: its sign, ten digits and the null.
constexpr std::size_t UNIT_NUMBER_SIZE = 12;
// The station's start as its first line and its units' --station-start write it,
// "2026-12-25T09:05:07Z": 20 characters, the null, and room to spare.
constexpr std::size_t START_TEXT_SIZE = 24;
using start_text = std::array<char, START_TEXT_SIZE>;

struct unit_command {
    std::array<const char*, MOST_UNIT_ARGUMENTS> args{}; // ends with a null pointer
    std::size_t count = 0;
    // The texts the arguments point into.
    port_name port{};
    std::array<char, 8> revision{};
    std::array<char, UNIT_NUMBER_SIZE> unit{};
    start_text start{};
};

// The station's start written as START_TEXT_SIZE says.
void format_start(const utc_time& start, start_text& text);

// The command of unit number `unit` at the port, with the revision for a module that arrives in
// its loader (0: none): program --port PORT [--report FILE] [--check-reboot] [hw REVISION]
// --station-unit UNIT --station-start START.
void make_unit_command(const char* program, const command_options& options, const module_port& port,
                       std::uint16_t revision, int unit, const utc_time& start,
                       unit_command& command);

// The arguments without the closing null pointer.
std::span<const char* const> unit_arguments(const unit_command& command);
