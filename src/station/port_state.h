// The station's knowledge of one port, and the one rule of when a module there is the next
// unit. A module reports no serial number, and after its final reset it reboots and comes back at
// its port as a new device: the station must not take it for a new unit. So a port counts as done
// from the end of its unit until its module has left; only a module that arrives at a vacant port
// afterwards is the next unit. A module that was told to restart (into its loader, or into its
// new firmware) is away until a module is seen back at the port at another address; while it is
// away, an empty port is not "left". What the station sees comes from hotplug events, which can
// be missed, and from fresh looks at the whole bus, which cannot: every decision to serve a
// module waits for a fresh look.
#pragma once

#include <cstdint>

#include "usb/module_port.h"

enum class port_phase {
    vacant,  // no unit there, and none done: a module seen here is the next unit
    serving, // a unit runs for the module here
    done,    // its unit ended: done until its module has left
    held,    // another copy of the program holds the port's lock: the station keeps off
};

struct port_state {
    module_port port;
    port_phase phase = port_phase::vacant;
    bool present = false;       // a module is attached, as far as the station knows
    std::uint8_t address = 0;   // its address on the bus
    bool away = false;          // the module left for a restart and has not been seen back
    std::uint8_t left_from = 0; // the address it had when it was told to restart
    bool unsettled = false;     // done: no fresh look since its unit ended
};

// A module seen at the port (a hotplug arrival, or a fresh look), at its address.
void note_arrival(port_state& state, std::uint8_t address);
// A module seen leaving the port; an address that is not the one known is an older device's.
void note_departure(port_state& state, std::uint8_t address);
// A fresh look at the bus: whether a module is at the port, and its address. A done port whose
// unit just ended is settled by it.
void note_fresh_look(port_state& state, bool present, std::uint8_t address);

// The unit for the module here started.
void note_unit_started(port_state& state);
// The module was told to restart: it is away from the address it has now until it is back.
void note_module_restarting(port_state& state);
// The unit ended. restarting: its dialogue left the module in a restart (into its loader, or its
// reboot after the write); confirmed: the unit's own reboot check saw the module back.
void note_unit_ended(port_state& state, bool restarting, bool confirmed);
// Another copy holds the port's lock (held), or no longer does: what it served there counts as
// done until it has left, and may be rebooting now.
void note_held(port_state& state, bool held);

// Whether a module at the port is to be the next unit, once a fresh look has shown it there.
bool wants_unit(const port_state& state);
// Whether the port waits for a fresh look to decide: a module to confirm, or a unit just ended.
bool wants_look(const port_state& state);
