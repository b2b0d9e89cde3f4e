// When the modules are plugged in and pulled out (--plug-at, --pull-at): a time after the start of
// the program under the emulator, or the first time another module does something on the bus.
// A module's port holds one module at a time: one whose plug comes while the port is taken waits
// until the module there is pulled out. The transport carries out the steps; the timeline only
// says which is due when, so that both transports plug and pull alike. One thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "emulator_options.h"

namespace kald12_emu {

using timeline_clock = std::chrono::steady_clock;

enum class step_kind {
    plug, // the module is plugged into its port: it comes onto the bus
    pull, // the module is pulled out for good
    wait, // the module's plug came, but its port is taken: it waits
};

struct timeline_step {
    step_kind kind = step_kind::plug;
    std::size_t module = 0;   // from 0, in the order of the options
    std::size_t holder = 0;   // for wait: the module plugged in at the port
    bool was_plugged = false; // for pull: it had been plugged in (else it never was)
};

enum class module_place { unplugged, waiting, plugged, pulled };

struct timeline_entry {
    const module_setup* setup = nullptr;
    module_place place = module_place::unplugged;
    std::optional<timeline_clock::time_point> plug_due;
    std::optional<timeline_clock::time_point> pull_due;
    std::array<bool, 6> seen{}; // which events of the module have happened, by bus_event
};

struct bus_timeline {
    std::vector<timeline_entry> entries;
    std::deque<std::size_t> waiting; // modules waiting for their port, in the order they came
};

// The timeline of the modules; they must outlive it.
bus_timeline make_timeline(const std::vector<module_setup>& modules);

// The plugs of the modules there from the start (without --plug-at), in their order, before the
// program starts.
std::vector<timeline_step> plug_at_start(bus_timeline& timeline);
// The program started (kald12-redir: every machine is connected): times count from now.
void start_timeline(bus_timeline& timeline, timeline_clock::time_point now);
// The module did something on the bus; only the first time of each event counts. Pulls are the
// timeline's own and need not be told.
void record_event(bus_timeline& timeline, std::size_t module, bus_event event,
                  timeline_clock::time_point now);

// When the next plug or pull is due, if any is.
std::optional<timeline_clock::time_point> next_due(const bus_timeline& timeline);
// The plugs and pulls due by now, in order of their time, a pull before a plug of the same time;
// a plug into a port that a pull frees follows that pull at once.
std::vector<timeline_step> take_due(bus_timeline& timeline, timeline_clock::time_point now);

bool is_pulled(const bus_timeline& timeline, std::size_t module);
// The modules that never got their port, each with the module that holds it.
std::vector<timeline_step> still_waiting(const bus_timeline& timeline);

} // namespace kald12_emu
