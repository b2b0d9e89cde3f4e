// The record of one run that --report appends to its file: one JSON object on one line, a
// versioned contract ("record": 1) that scripts and production lines may rely on.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "platform/utc_clock.h"
#include "update/program_device.h"
#include "usb/module_discovery.h"

constexpr int RECORD_FORMAT = 1;

// A time as the records write it, and as the station names its start: "2026-12-25T09:05:07Z",
// 20 characters, the null, and room to spare.
constexpr std::size_t RECORD_TIME_SIZE = 24;
using record_time_text = std::array<char, RECORD_TIME_SIZE>;
record_time_text format_record_time(const utc_time& time);

// How the run ended, as the record names it.
enum class run_result {
    written,     // the whole image was written
    stopped,     // a refusal or a failed command; the module was not fully written
    interrupted, // a signal stopped the run
    no_device,   // no module (at the port asked for)
    usb_failure, // libusb could not start or list, or the module could not be opened, ...
    busy,        // another copy of the program holds the module
};

struct run_record {
    utc_time time{};
    update_facts facts; // its port: of the module found; depth 0 when none was, or it is unknown
    bool reboot_checked = false; // the module answered from its new firmware after the reboot
    run_result result = run_result::no_device;
    std::string_view message; // the last line said, without its line end; empty: none
    int exit_status = 0;
    // A unit of a station: the station's number for it and the station's start, which tell the
    // records of one port over a day apart (the module reports no serial number). 0: a single
    // run, whose record has null there.
    int station_unit = 0;
    utc_time station_start{};
};

// More than a record needs, even with every character of the failure line escaped.
constexpr std::size_t RECORD_TEXT_SIZE = 2048;
using record_text = std::array<char, RECORD_TEXT_SIZE>;

// The record as its line, line end included; returns the part of text that it fills, or
// nothing when the record does not fit whole.
std::span<const char> format_run_record(const run_record& record, record_text& text);
