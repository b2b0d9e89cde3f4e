#include "station/port_state.h"

namespace {

// A done port is left once its module is gone and not merely away for a restart.
void settle_if_left(port_state& state) {
    if (state.phase == port_phase::done && !state.unsettled && !state.away && !state.present) {
        state.phase = port_phase::vacant;
    }
}

} // namespace

void note_arrival(port_state& state, std::uint8_t address) {
    if (state.away && address != state.left_from) {
        state.away = false; // back from its restart, at its new address
    } else if (state.phase == port_phase::done && !state.away && state.present &&
               address != state.address) {
        // Another device at a port whose module was never seen leaving (a lost event): the
        // module has left, and this one is new.
        state.phase = port_phase::vacant;
    }
    state.present = true;
    state.address = address;
}

void note_departure(port_state& state, std::uint8_t address) {
    if (!state.present || address != state.address) {
        return;
    }
    state.present = false;
    settle_if_left(state);
}

void note_fresh_look(port_state& state, bool present, std::uint8_t address) {
    if (present && (!state.present || address != state.address)) {
        if (state.present) {
            note_departure(state, state.address);
        }
        note_arrival(state, address);
    } else if (!present && state.present) {
        note_departure(state, state.address);
    }
    state.unsettled = false;
    settle_if_left(state);
}

void note_unit_started(port_state& state) {
    state.phase = port_phase::serving;
    state.away = false;
    state.unsettled = false;
}

void note_module_restarting(port_state& state) {
    state.away = true;
    state.left_from = state.address;
}

void note_unit_ended(port_state& state, bool restarting, bool confirmed) {
    state.phase = port_phase::done;
    // A module that its unit saw back (or never sent away) is not away, whatever the events
    // said; a fresh look settles where it is.
    if (!restarting || confirmed) {
        state.away = false;
    }
    state.unsettled = true;
}

void note_held(port_state& state, bool held) {
    if (held) {
        state.phase = port_phase::held;
        return;
    }
    if (state.phase != port_phase::held) {
        return;
    }
    // The other copy may have left its module rebooting: it counts as away until seen back.
    state.phase = port_phase::done;
    if (!state.present) {
        state.away = true;
        state.left_from = state.address;
    }
    state.unsettled = true;
}

bool wants_unit(const port_state& state) {
    return state.phase == port_phase::vacant && state.present;
}

bool wants_look(const port_state& state) {
    return wants_unit(state) || state.unsettled;
}
