/*
 * Turns each module's plug and pull settings into an ordered list of steps, and performs no
 * plugging itself. A module's place and its due times live in its timeline entry, while modules
 * kept off an occupied port queue in the timeline. Events set due times through record_event, or
 * through start_timeline for the start; take_due later carries out what has fallen due and returns
 * the steps. A pull is itself an event, so one step can schedule others. The current time always
 * comes from the caller.
 */
#include "bus_timeline.h"

#include <algorithm>

namespace kald12_emu {
namespace {

std::size_t event_index(bus_event event) {
    return static_cast<std::size_t>(event);
}

timeline_clock::time_point after(timeline_clock::time_point now, const bus_moment& moment) {
    return now + std::chrono::milliseconds(moment.after_ms);
}

// Module numbers in the settings count from 1 and indexes here from 0, so a moment naming module 1
// matches index 0.
bool waits_for(const std::optional<bus_moment>& moment, std::size_t module, bus_event event) {
    return moment && moment->event == event && moment->module == static_cast<int>(module) + 1;
}

bool same_port(const bus_timeline& timeline, std::size_t one, std::size_t other) {
    const module_setup& first = *timeline.entries[one].setup;
    const module_setup& second = *timeline.entries[other].setup;
    return first.bus == second.bus && first.port == second.port;
}

// The module itself is left out of the search. At most one plugged module per port can be found,
// because plug() queues a module whose port is taken.
std::optional<std::size_t> holder_of(const bus_timeline& timeline, std::size_t module) {
    for (std::size_t other = 0; other < timeline.entries.size(); ++other) {
        if (other != module && timeline.entries[other].place == module_place::plugged &&
            same_port(timeline, other, module)) {
            return other;
        }
    }
    return std::nullopt;
}

// A wait step carries the index of the module holding the port; for a plug step that field is a
// plain 0.
void plug(bus_timeline& timeline, std::size_t module, std::vector<timeline_step>& steps) {
    if (const auto holder = holder_of(timeline, module)) {
        timeline.entries[module].place = module_place::waiting;
        timeline.waiting.push_back(module);
        steps.push_back({step_kind::wait, module, *holder, false});
        return;
    }
    timeline.entries[module].place = module_place::plugged;
    steps.push_back({step_kind::plug, module, 0, false});
}

// Also handles a module that is queued or was not yet plugged in: it leaves the queue, and the
// step's last field says whether it really was on the bus.
void pull(bus_timeline& timeline, std::size_t module, timeline_clock::time_point when,
          std::vector<timeline_step>& steps) {
    timeline_entry& pulled = timeline.entries[module];
    const bool was_plugged = pulled.place == module_place::plugged;
    std::erase(timeline.waiting, module);
    pulled.place = module_place::pulled;
    // A plug still scheduled is dropped, so take_due does not bring the pulled module back.
    pulled.plug_due.reset();
    steps.push_back({step_kind::pull, module, 0, was_plugged});
    // The place is already pulled by now, so this event cannot schedule a plug or a second pull of
    // the same module.
    record_event(timeline, module, bus_event::pulled, when);
    // A module that was not plugged in held no port, so nobody in the queue can move up.
    if (!was_plugged) {
        return;
    }
    // The first module that waits for the port it freed is plugged in at once.
    const auto next = std::ranges::find_if(timeline.waiting, [&](std::size_t waiting) {
        return same_port(timeline, waiting, module);
    });
    if (next != timeline.waiting.end()) {
        // The index is copied out first, since the erase invalidates the iterator.
        const std::size_t taking = *next;
        timeline.waiting.erase(next);
        timeline.entries[taking].place = module_place::unplugged;
        plug(timeline, taking, steps);
    }
}

struct due_step {
    std::size_t module = 0;
    bool pull = false;
    timeline_clock::time_point when{};
};

// The earliest step due by now; of one time, pulls first (they free ports), then the options'
// order.
std::optional<due_step> earliest_due(const bus_timeline& timeline, timeline_clock::time_point now) {
    std::optional<due_step> chosen;
    for (std::size_t module = 0; module < timeline.entries.size(); ++module) {
        const timeline_entry& candidate = timeline.entries[module];
        for (const bool pulling : {true, false}) {
            const auto& due = pulling ? candidate.pull_due : candidate.plug_due;
            // The strict comparison keeps the lower index among equals. If module 0's plug and
            // module 1's pull are both due at 100 ms, the plug is chosen first and then displaced
            // by the pull.
            const bool earlier = due && *due <= now &&
                                 (!chosen || *due < chosen->when ||
                                  (*due == chosen->when && pulling && !chosen->pull));
            if (earlier) {
                chosen = due_step{module, pulling, *due};
            }
        }
    }
    return chosen;
}

} // namespace

// Entries keep pointers into the given vector, so it must outlive the timeline and must not be
// resized meanwhile.
bus_timeline make_timeline(const std::vector<module_setup>& modules) {
    bus_timeline timeline;
    for (const module_setup& setup : modules) {
        timeline.entries.push_back({&setup, module_place::unplugged, {}, {}, {}});
    }
    return timeline;
}

// Covers the modules without a plug moment. Of two on one port, the earlier is plugged in and the
// later queues behind it.
std::vector<timeline_step> plug_at_start(bus_timeline& timeline) {
    std::vector<timeline_step> steps;
    for (std::size_t module = 0; module < timeline.entries.size(); ++module) {
        const timeline_entry& entry = timeline.entries[module];
        if (!entry.setup->plug_at && entry.place == module_place::unplugged) {
            plug(timeline, module, steps);
        }
    }
    return steps;
}

void start_timeline(bus_timeline& timeline, timeline_clock::time_point now) {
    for (timeline_entry& module : timeline.entries) {
        const auto& plug_at = module.setup->plug_at;
        const auto& pull_at = module.setup->pull_at;
        if (plug_at && plug_at->event == bus_event::started) {
            module.plug_due = after(now, *plug_at);
        }
        if (pull_at && pull_at->event == bus_event::started) {
            module.pull_due = after(now, *pull_at);
        }
    }
}

// Only the first occurrence of an event per module counts, and a due time already set is not
// moved. If index 1 is to be plugged in 500 ms after module 1 is pulled, a pull at 2000 ms makes
// it due at 2500 ms.
void record_event(bus_timeline& timeline, std::size_t module, bus_event event,
                  timeline_clock::time_point now) {
    bool& seen = timeline.entries.at(module).seen.at(event_index(event));
    if (seen) {
        return;
    }
    seen = true;
    for (timeline_entry& other : timeline.entries) {
        if (waits_for(other.setup->plug_at, module, event) &&
            other.place == module_place::unplugged && !other.plug_due) {
            other.plug_due = after(now, *other.setup->plug_at);
        }
        if (waits_for(other.setup->pull_at, module, event) && other.place != module_place::pulled &&
            !other.pull_due) {
            other.pull_due = after(now, *other.setup->pull_at);
        }
    }
}

// Empty when nothing is scheduled. Queued modules add nothing here, as they move on a pull and not
// at a time.
std::optional<timeline_clock::time_point> next_due(const bus_timeline& timeline) {
    std::optional<timeline_clock::time_point> next;
    for (const timeline_entry& module : timeline.entries) {
        for (const auto& due : {module.plug_due, module.pull_due}) {
            if (due && (!next || *due < *next)) {
                next = due;
            }
        }
    }
    return next;
}

std::vector<timeline_step> take_due(bus_timeline& timeline, timeline_clock::time_point now) {
    std::vector<timeline_step> steps;
    // The search restarts after each step because a pull can schedule more. A pull due at 1000 ms
    // but taken at 1030 makes a follower set for 20 ms later due at 1020, so it is taken in this
    // same call.
    while (const auto chosen = earliest_due(timeline, now)) {
        timeline_entry& module = timeline.entries[chosen->module];
        if (chosen->pull) {
            // Cleared before acting, or the loop would choose the same step again.
            module.pull_due.reset();
            pull(timeline, chosen->module, chosen->when, steps); // what waits counts from its time
        } else {
            module.plug_due.reset();
            plug(timeline, chosen->module, steps);
        }
    }
    return steps;
}

bool is_pulled(const bus_timeline& timeline, std::size_t module) {
    return timeline.entries.at(module).place == module_place::pulled;
}

// Reports the queue in order without changing it; a module whose port has no holder is paired with
// its own index.
std::vector<timeline_step> still_waiting(const bus_timeline& timeline) {
    std::vector<timeline_step> waiting;
    for (const std::size_t module : timeline.waiting) {
        waiting.push_back(
            {step_kind::wait, module, holder_of(timeline, module).value_or(module), false});
    }
    return waiting;
}

} // namespace kald12_emu
