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

bool waits_for(const std::optional<bus_moment>& moment, std::size_t module, bus_event event) {
    return moment && moment->event == event && moment->module == static_cast<int>(module) + 1;
}

} // namespace

bus_timeline::bus_timeline(const std::vector<module_setup>& modules) {
    for (const module_setup& setup : modules) {
        entries_.push_back({&setup, place::unplugged, {}, {}, {}});
    }
}

std::vector<timeline_step> bus_timeline::plug_at_start() {
    std::vector<timeline_step> steps;
    for (std::size_t module = 0; module < entries_.size(); ++module) {
        if (!entries_[module].setup->plug_at && entries_[module].where == place::unplugged) {
            plug(module, steps);
        }
    }
    return steps;
}

void bus_timeline::start(timeline_clock::time_point now) {
    for (entry& module : entries_) {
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

void bus_timeline::happened(std::size_t module, bus_event event, timeline_clock::time_point now) {
    bool& seen = entries_.at(module).seen.at(event_index(event));
    if (seen) {
        return;
    }
    seen = true;
    for (entry& other : entries_) {
        if (waits_for(other.setup->plug_at, module, event) && other.where == place::unplugged &&
            !other.plug_due) {
            other.plug_due = after(now, *other.setup->plug_at);
        }
        if (waits_for(other.setup->pull_at, module, event) && other.where != place::pulled &&
            !other.pull_due) {
            other.pull_due = after(now, *other.setup->pull_at);
        }
    }
}

std::optional<timeline_clock::time_point> bus_timeline::next_due() const {
    std::optional<timeline_clock::time_point> next;
    for (const entry& module : entries_) {
        for (const auto& due : {module.plug_due, module.pull_due}) {
            if (due && (!next || *due < *next)) {
                next = due;
            }
        }
    }
    return next;
}

std::vector<timeline_step> bus_timeline::take_due(timeline_clock::time_point now) {
    std::vector<timeline_step> steps;
    while (true) {
        // The earliest due; of one time, pulls first (they free ports), then the options' order.
        std::optional<std::size_t> chosen;
        bool pulling = false;
        timeline_clock::time_point when{};
        for (std::size_t module = 0; module < entries_.size(); ++module) {
            const entry& candidate = entries_[module];
            for (const bool pull : {true, false}) {
                const auto& due = pull ? candidate.pull_due : candidate.plug_due;
                if (!due || *due > now) {
                    continue;
                }
                const bool earlier = !chosen || *due < when || (*due == when && pull && !pulling);
                if (earlier) {
                    chosen = module;
                    pulling = pull;
                    when = *due;
                }
            }
        }
        if (!chosen) {
            return steps;
        }
        entry& module = entries_[*chosen];
        if (pulling) {
            module.pull_due.reset();
            pull(*chosen, when, steps); // what waits for the pull counts from its time
        } else {
            module.plug_due.reset();
            plug(*chosen, steps);
        }
    }
}

bool bus_timeline::pulled(std::size_t module) const {
    return entries_.at(module).where == place::pulled;
}

std::vector<timeline_step> bus_timeline::still_waiting() const {
    std::vector<timeline_step> waiting;
    for (const std::size_t module : waiting_) {
        waiting.push_back({step_kind::wait, module, holder_of(module).value_or(module), false});
    }
    return waiting;
}

void bus_timeline::plug(std::size_t module, std::vector<timeline_step>& steps) {
    if (const auto holder = holder_of(module)) {
        entries_[module].where = place::waiting;
        waiting_.push_back(module);
        steps.push_back({step_kind::wait, module, *holder, false});
        return;
    }
    entries_[module].where = place::plugged;
    steps.push_back({step_kind::plug, module, 0, false});
}

void bus_timeline::pull(std::size_t module, timeline_clock::time_point now,
                        std::vector<timeline_step>& steps) {
    entry& pulled = entries_[module];
    const bool was_plugged = pulled.where == place::plugged;
    std::erase(waiting_, module);
    pulled.where = place::pulled;
    pulled.plug_due.reset();
    steps.push_back({step_kind::pull, module, 0, was_plugged});
    happened(module, bus_event::pulled, now);
    if (!was_plugged) {
        return;
    }
    // The first module that waits for the port it freed is plugged in at once.
    const auto next = std::ranges::find_if(
        waiting_, [&](std::size_t waiting) { return same_port(waiting, module); });
    if (next != waiting_.end()) {
        const std::size_t taking = *next;
        waiting_.erase(next);
        entries_[taking].where = place::unplugged;
        plug(taking, steps);
    }
}

std::optional<std::size_t> bus_timeline::holder_of(std::size_t module) const {
    for (std::size_t other = 0; other < entries_.size(); ++other) {
        if (other != module && entries_[other].where == place::plugged &&
            same_port(other, module)) {
            return other;
        }
    }
    return std::nullopt;
}

bool bus_timeline::same_port(std::size_t one, std::size_t other) const {
    const module_setup& first = *entries_[one].setup;
    const module_setup& second = *entries_[other].setup;
    return first.bus == second.bus && first.port == second.port;
}

} // namespace kald12_emu
