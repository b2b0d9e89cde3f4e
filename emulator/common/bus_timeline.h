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

class bus_timeline {
  public:
    explicit bus_timeline(const std::vector<module_setup>& modules);

    // The plugs of the modules there from the start (without --plug-at), in their order, before
    // the program starts.
    std::vector<timeline_step> plug_at_start();
    // The program started (kald12-redir: every machine is connected): times count from now.
    void start(timeline_clock::time_point now);
    // The module did something on the bus; only the first time of each event counts. Pulls are
    // the timeline's own and need not be told.
    void happened(std::size_t module, bus_event event, timeline_clock::time_point now);

    // When the next plug or pull is due, if any is.
    std::optional<timeline_clock::time_point> next_due() const;
    // The plugs and pulls due by now, in order of their time, a pull before a plug of the same
    // time; a plug into a port that a pull frees follows that pull at once.
    std::vector<timeline_step> take_due(timeline_clock::time_point now);

    bool pulled(std::size_t module) const;
    // The modules that never got their port before the end, each with the module that held it.
    std::vector<timeline_step> still_waiting() const;

  private:
    enum class place { unplugged, waiting, plugged, pulled };
    struct entry {
        const module_setup* setup = nullptr;
        place where = place::unplugged;
        std::optional<timeline_clock::time_point> plug_due;
        std::optional<timeline_clock::time_point> pull_due;
        std::array<bool, 6> seen{}; // which events of the module have happened
    };

    void plug(std::size_t module, std::vector<timeline_step>& steps);
    void pull(std::size_t module, timeline_clock::time_point now,
              std::vector<timeline_step>& steps);
    std::optional<std::size_t> holder_of(std::size_t module) const;
    bool same_port(std::size_t one, std::size_t other) const;

    std::vector<entry> entries_;
    std::deque<std::size_t> waiting_; // modules waiting for their port, in the order they came
};

} // namespace kald12_emu
