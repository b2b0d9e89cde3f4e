// The station's loop: one wait for everything (the units' output, the operator's keys, the
// hotplug events, an interruption, the next fresh look), then whatever came, in an order that
// keeps a unit's own lines ahead of what the bus shows of its module.
#include "station/station.h"

#include <algorithm>
#include <array>
#include <span>

#include "main/driver.h"
#include "platform/console.h"
#include "platform/monotonic_clock.h"
#include "platform/record_file.h"
#include "platform/standard_error.h"
#include "platform/station_terminal.h"
#include "platform/station_wait.h"
#include "station/station_state.h"
#include "station/unit_command.h"
#include "usb/module_choice.h"

namespace {

// A fresh look now and then, whatever the events said: a lost event must not keep a module
// waiting for ever, nor a port done after its module has gone.
constexpr long long SWEEP_INTERVAL_MS = 2000;
// After an arrival, so that the modules of a hub that comes up at once share one look.
constexpr long long LOOK_SETTLE_MS = 100;
// While an ended unit's process is still to be reaped.
constexpr int REAP_RETRY_MS = 10;
// The third Ctrl-C: what the units still say in this time is said, then the station ends.
constexpr long long LAST_WORDS_MS = 200;
constexpr long long ROWS_TICK_MS = 100;
constexpr std::size_t MOST_READY = 128;

// The slot of a port; with allocate, a new one for a port not seen before (a station without
// --port serves every port), or none when every slot is taken.
std::optional<std::size_t> slot_of(station& s, const module_port& port, bool allocate) {
    for (std::size_t index = 0; index < s.slots.size(); ++index) {
        if (s.slots[index].in_use && same_port(s.slots[index].state.port, port)) {
            return index;
        }
    }
    if (!allocate || s.options.station_port_count > 0 || port.depth == 0) {
        return std::nullopt;
    }
    // A free slot, or one whose port has been empty since its last unit was taken away.
    std::optional<std::size_t> chosen;
    for (std::size_t index = 0; index < s.slots.size() && !chosen; ++index) {
        if (!s.slots[index].in_use) {
            chosen = index;
        }
    }
    for (std::size_t index = 0; index < s.slots.size() && !chosen; ++index) {
        const station_slot& slot = s.slots[index];
        if (!slot.running && slot.state.phase == port_phase::vacant && !slot.state.present) {
            chosen = index;
        }
    }
    if (!chosen) {
        const port_name name = name_of_port(port);
        if (std::string_view(name.data()) != std::string_view(s.last_refused.data())) {
            s.last_refused = name;
            say_line(s,
                     "station: the module at port %s is not served: the station serves %d "
                     "ports at once\n",
                     name.data(), static_cast<int>(MAX_STATION_PORTS));
        }
        return std::nullopt;
    }
    station_slot& slot = s.slots[*chosen];
    slot = {};
    slot.in_use = true;
    slot.state.port = port;
    slot.name = name_of_port(port);
    return chosen;
}

// A fresh look at the bus settles every port against what is attached, whatever events were
// lost; then the ports whose module is to be the next unit get one.
void look(station& s, long long now_ms) {
    s.look_due_ms = -1;
    s.next_sweep_ms = now_ms + SWEEP_INTERVAL_MS;
    module_listing listing;
    if (!look_afresh(listing)) {
        return; // libusb said why; the next sweep looks again
    }
    const auto listed = std::span(listing.modules).first(listing.count);
    std::array<module_candidate, MAX_LISTED_MODULES> candidates{};
    for (std::size_t index = 0; index < listed.size(); ++index) {
        candidates[index] = {listed[index].port, false, 0};
        static_cast<void>(slot_of(s, listed[index].port, true));
    }
    const auto attached = std::span(candidates).first(listed.size());
    // Which module a run at a port serves is the program's one rule, here as in every unit.
    const choice_edge edge{false, false};
    for (std::size_t index = 0; index < s.slots.size(); ++index) {
        station_slot& slot = s.slots[index];
        if (!slot.in_use) {
            continue;
        }
        const module_choice choice = choose_module(attached, &slot.state.port, edge);
        const bool present = choice.outcome == choice_outcome::serve;
        const auto address =
            present ? static_cast<std::uint8_t>(listed[choice.index].address) : std::uint8_t{0};
        note_fresh_look(slot.state, present, address);
        if (slot.state.phase == port_phase::held) {
            note_held(slot.state, held_elsewhere(slot));
        } else if (wants_unit(slot.state) && !takes_no_units(s)) {
            start_unit(s, index, now_ms);
        }
    }
    s.rows_changed = true;
}

// What libusb's hotplug events say of the ports; a look follows where a module arrived.
void take_usb_events(station& s, long long now_ms) {
    take_port_events(s.watch);
    for (const port_event& event : std::span(s.watch.events).first(s.watch.event_count)) {
        const auto index = slot_of(s, event.port, event.arrived);
        if (!index) {
            continue;
        }
        port_state& state = s.slots[*index].state;
        if (event.arrived) {
            note_arrival(state, event.address);
        } else {
            note_departure(state, event.address);
        }
    }
    if (s.watch.events_missed) {
        s.look_due_ms = now_ms;
    }
    s.rows_changed = true;
}

// Asks for a look when a port waits for one: soon after an arrival, at once after a unit.
void ask_for_look(station& s, long long now_ms) {
    for (const station_slot& slot : s.slots) {
        if (slot.in_use && wants_look(slot.state)) {
            const long long due = slot.state.unsettled ? now_ms : now_ms + LOOK_SETTLE_MS;
            if (s.look_due_ms < 0 || due < s.look_due_ms) {
                s.look_due_ms = due;
            }
        }
    }
}

bool any_running(const station& s) {
    return std::ranges::any_of(
        s.slots, [](const station_slot& slot) { return slot.in_use && slot.running; });
}

bool finished(const station& s) {
    if (any_running(s)) {
        return false;
    }
    return s.stop_level > 0 || (s.options.units > 0 && s.units_ended >= s.options.units);
}

int wait_time(const station& s, long long now_ms, bool reaping) {
    long long until = s.next_sweep_ms;
    if (s.look_due_ms >= 0) {
        until = std::min(until, s.look_due_ms);
    }
    long long wait = std::max(until - now_ms, 0LL);
    if (s.terminal) {
        wait = std::min(wait, ROWS_TICK_MS);
    }
    if (reaping) {
        wait = std::min<long long>(wait, REAP_RETRY_MS);
    }
    return static_cast<int>(wait);
}

void take_keys(station& s) {
    const station_keys keys = read_station_keys();
    give_enters(s, keys.enters);
    if (keys.ended && !s.input_ended) {
        forget_standard_input();
        end_all_input(s);
    }
}

// Everything that came, the units' output first.
void handle(station& s, std::span<const std::uint32_t> ready, long long now_ms) {
    bool usb = false;
    for (const std::uint32_t token : ready) {
        if (token == INTERRUPTIONS_TOKEN) {
            honour_interruptions(s);
        } else if (token == KEYS_TOKEN) {
            take_keys(s);
        } else if (token == USB_TOKEN) {
            usb = true;
        } else if (token / 2 < s.slots.size()) {
            read_unit(s, token / 2, token % 2 == 1);
        }
    }
    if (usb) {
        take_usb_events(s, now_ms);
    }
}

void say_start(station& s) {
    const record_time_text start = format_record_time(s.start_time);
    if (s.options.station_port_count == 0) {
        say_line(s, "station: started %s, serving every port (up to %d at once)\n", start.data(),
                 static_cast<int>(MAX_STATION_PORTS));
        return;
    }
    std::array<char, MAX_STATION_PORTS * PORT_NAME_SIZE> ports{};
    std::size_t used = 0;
    for (const station_slot& slot : std::span(s.slots).first(s.options.station_port_count)) {
        const std::string_view name = slot.name.data();
        if (used + name.size() + 2 < ports.size()) {
            std::ranges::copy(name, ports.begin() + static_cast<std::ptrdiff_t>(used));
            used += name.size();
            ports[used++] = ' ';
        }
    }
    ports[used > 0 ? used - 1 : 0] = '\0';
    say_line(s, "station: started %s, serving the ports %s\n", start.data(), ports.data());
}

// The ports named by --port, each with its revision, in their slots from the start.
void place_named_ports(station& s) {
    const auto named = std::span(s.options.station_ports).first(s.options.station_port_count);
    for (std::size_t index = 0; index < named.size(); ++index) {
        station_slot& slot = s.slots[index];
        slot.in_use = true;
        slot.named = true;
        slot.revision = named[index].revision;
        slot.state.port = named[index].port;
        slot.name = name_of_port(named[index].port);
    }
}

void watch_sources(station& s) {
    watch_interruptions(INTERRUPTIONS_TOKEN);
    for (const int descriptor : std::span(s.watch.descriptors).first(s.watch.descriptor_count)) {
        watch_descriptor(descriptor, USB_TOKEN);
    }
    if (!watch_standard_input(KEYS_TOKEN)) {
        // Input that cannot be watched (a plain file, the null device) never blocks a read: it
        // is read to its end now, and its Enters find no unit waiting yet.
        while (!s.input_ended) {
            take_keys(s);
        }
    }
}

// The third Ctrl-C: the units are sent their last interruption, and what they say in the next
// moment is said; then the station ends.
void take_last_words(station& s) {
    const long long until = monotonic_ms() + LAST_WORDS_MS;
    std::array<std::uint32_t, MOST_READY> ready{};
    for (long long now = monotonic_ms(); now < until && any_running(s); now = monotonic_ms()) {
        const std::size_t count = wait_for_station_events(
            ready, static_cast<int>(std::min<long long>(until - now, REAP_RETRY_MS)));
        for (const std::uint32_t token : std::span(ready).first(count)) {
            if (token < KEYS_TOKEN && token / 2 < s.slots.size()) {
                read_unit(s, token / 2, token % 2 == 1);
            }
        }
        reap_units(s, now);
    }
}

int serve(station& s) {
    std::array<std::uint32_t, MOST_READY> ready{};
    look(s, monotonic_ms());
    bool reaping = false;
    for (;;) {
        long long now = monotonic_ms();
        tell_port_changes(s);
        tell_next_enter(s);
        draw_rows(s, now, false);
        if (finished(s) || s.stop_level >= 3) {
            break;
        }
        const std::size_t count = wait_for_station_events(ready, wait_time(s, now, reaping));
        now = monotonic_ms();
        // Interruptions first: a unit that begins to wait then is already stopping.
        honour_interruptions(s);
        handle(s, std::span(ready).first(count), now);
        reaping = reap_units(s, now);
        ask_for_look(s, now);
        if (s.stop_level < 3 &&
            ((s.look_due_ms >= 0 && now >= s.look_due_ms) || now >= s.next_sweep_ms)) {
            look(s, now);
        }
    }
    if (s.stop_level >= 3) {
        take_last_words(s);
    }
    tell_port_changes(s);
    draw_rows(s, monotonic_ms(), true);
    s.rows_on_screen = 0; // the last rows stay on the screen, the summary below them
    say_summary(s);
    if (s.stop_level >= 2) {
        return RUN_INTERRUPTED;
    }
    return s.written == s.units_started ? EXIT_WRITTEN : EXIT_NOT_WRITTEN;
}

} // namespace

int run_station(const command_options& options, const char* program) {
    if (!station_supported()) {
        return station_unavailable();
    }
    // Each unit appends to the report: one that cannot be written stops the station before its
    // first unit, as it stops a single run.
    if (record_file report; options.report != nullptr) {
        if (!open_report(options.report, report)) {
            return EXIT_USAGE;
        }
        close_record_file(report);
    }
    warn_of_stand_in_images();
    station s{options, program};
    s.start_time = utc_now();
    s.started_ms = monotonic_ms();
    s.terminal = output_is_terminal();
    if (!start_station_wait()) {
        error_print("kald12-update: --station: %s\n", station_wait_problem());
        return EXIT_USB_FAILURE;
    }
    if (!start_port_watch(s.watch)) {
        console_print("Error in usb communication init\n");
        stop_station_wait();
        return EXIT_USB_FAILURE;
    }
    place_named_ports(s);
    say_start(s);
    watch_sources(s);
    if (s.terminal) {
        hide_typed_keys();
    }
    const int status = serve(s);
    show_typed_keys();
    stop_port_watch(s.watch);
    stop_station_wait();
    return status;
}
