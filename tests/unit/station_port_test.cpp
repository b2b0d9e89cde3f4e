// The station's rule of which module at a port is the next unit: each case is a port's story as
// the station sees it (hotplug events, fresh looks, its unit's dialogue), then where the port
// stands and whether a module there would be the next unit.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station/port_state.h"
#include "test_names.h"

namespace {

struct port_case {
    const char* name;
    // Steps: "arrive A", "leave A" (hotplug events of address A), "look A", "look -" (a fresh
    // look: the module at A, or none), "start" (its unit starts), "restart" (the unit sent the
    // module into a restart), "end" / "end restarting" / "end restarting confirmed" (the unit
    // ended: in a restart, seen back by its reboot check), "held", "free" (another copy holds
    // the port's lock, or no longer).
    std::vector<const char*> steps;
    port_phase phase;
    bool wants_unit;
    bool away = false;
};

void PrintTo(const port_case& c, std::ostream* out) {
    *out << c.name;
}

void apply(port_state& state, const std::string& step) {
    std::istringstream words(step);
    std::string verb;
    std::string value;
    words >> verb >> value;
    const auto address = static_cast<std::uint8_t>(std::strtol(value.c_str(), nullptr, 10));
    if (verb == "arrive") {
        note_arrival(state, address);
    } else if (verb == "leave") {
        note_departure(state, address);
    } else if (verb == "look") {
        note_fresh_look(state, value != "-", address);
    } else if (verb == "start") {
        note_unit_started(state);
    } else if (verb == "restart") {
        note_module_restarting(state);
    } else if (verb == "end") {
        note_unit_ended(state, step.find("restarting") != std::string::npos,
                        step.find("confirmed") != std::string::npos);
    } else if (verb == "held" || verb == "free") {
        note_held(state, verb == "held");
    } else {
        FAIL() << "no such step: " << step;
    }
}

class station_port : public ::testing::TestWithParam<port_case> {};

TEST_P(station_port, decides_the_next_unit_by_what_it_saw) {
    port_state state;
    for (const char* step : GetParam().steps) {
        apply(state, step);
    }
    EXPECT_EQ(state.phase, GetParam().phase);
    EXPECT_EQ(wants_unit(state), GetParam().wants_unit);
    EXPECT_EQ(state.away, GetParam().away);
}

// The steps of one written unit up to its end (found at 5, reset into its loader and back at 6,
// written, told to reboot: away from 6), then the steps given.
std::vector<const char*> written_unit(std::initializer_list<const char*> then) {
    std::vector<const char*> steps{"arrive 5", "look 5",   "start",   "restart",
                                   "leave 5",  "arrive 6", "restart", "leave 6"};
    steps.insert(steps.end(), then);
    return steps;
}

using enum port_phase;
INSTANTIATE_TEST_SUITE_P(
    cases, station_port,
    ::testing::Values(
        port_case{"a_module_arrives_at_an_empty_port", {"arrive 5"}, vacant, true},
        port_case{"found_by_a_look_without_an_event", {"look 5"}, vacant, true},
        port_case{"an_arrival_gone_before_the_look", {"arrive 5", "look -"}, vacant, false},
        port_case{"its_unit_runs", {"arrive 5", "look 5", "start"}, serving, false},
        port_case{"written_and_rebooting", written_unit({"end restarting", "look -"}), done, false,
                  true},
        port_case{"the_rebooted_module_back_is_no_new_unit",
                  written_unit({"end restarting", "look -", "arrive 7"}), done, false},
        port_case{"back_then_gone_makes_the_port_vacant",
                  written_unit({"end restarting", "look -", "arrive 7", "leave 7"}), vacant, false},
        port_case{"the_next_module_after_it_is_the_next_unit",
                  written_unit({"end restarting", "look -", "arrive 7", "leave 7", "arrive 8"}),
                  vacant, true},
        port_case{"back_before_its_unit_ended",
                  written_unit({"arrive 7", "end restarting", "look 7"}), done, false},
        port_case{"an_empty_port_while_away_is_not_left",
                  written_unit({"end restarting", "look -", "look -"}), done, false, true},
        port_case{"a_lost_arrival_found_by_a_look",
                  written_unit({"end restarting", "look -", "look 7", "look -"}), vacant, false},
        port_case{"slow_to_leave_its_loader_address",
                  {"arrive 5", "look 5", "start", "restart", "leave 5", "arrive 6", "restart",
                   "end restarting", "look 6"},
                  done,
                  false,
                  true},
        port_case{"a_stale_arrival_at_the_address_it_left",
                  written_unit({"end restarting", "look -", "arrive 6"}), done, false, true},
        port_case{"a_lost_departure_then_the_next_module",
                  written_unit({"end restarting", "look 7", "arrive 9"}), vacant, true},
        port_case{"a_departure_of_an_older_device",
                  written_unit({"end restarting", "look 7", "leave 6"}), done, false},
        // With --check-reboot the unit saw its module back: the look settles where it is, also
        // when the station's events missed its arrival.
        port_case{"reboot_confirmed_module_there",
                  written_unit({"end restarting confirmed", "look 7"}), done, false},
        port_case{"reboot_confirmed_module_already_taken_away",
                  written_unit({"end restarting confirmed", "look -"}), vacant, false},
        port_case{"unplugged_during_its_write",
                  {"arrive 5", "look 5", "start", "restart", "leave 5", "arrive 6", "leave 6",
                   "end", "look -"},
                  vacant,
                  false},
        port_case{
            "failed_in_its_loader_stays_done",
            {"arrive 5", "look 5", "start", "restart", "leave 5", "arrive 6", "end", "look 6"},
            done,
            false},
        port_case{"failed_unit_whose_module_missed_its_arrival",
                  {"arrive 5", "look 5", "start", "restart", "leave 5", "end", "look 6"},
                  done,
                  false},
        port_case{"an_empty_port_waits_for_the_look_after_its_unit",
                  {"arrive 5", "look 5", "start", "leave 5", "end"},
                  done,
                  false},
        port_case{"stopped_unattended_without_reset",
                  {"arrive 5", "look 5", "start", "restart", "leave 5", "arrive 6", "end", "look 6",
                   "leave 6"},
                  vacant,
                  false},
        // A module that never came back from its reset: the next module seen is taken for it.
        port_case{"never_back_after_its_reset",
                  {"arrive 5", "look 5", "start", "restart", "leave 5", "end restarting", "look -",
                   "arrive 9"},
                  done,
                  false},
        port_case{"held_by_another_copy", {"arrive 5", "look 5", "held"}, held, false},
        port_case{"held_then_freed_with_its_module_there",
                  {"arrive 5", "look 5", "held", "free", "look 5"},
                  done,
                  false},
        port_case{"held_then_freed_while_its_module_reboots",
                  {"arrive 5", "look 5", "held", "leave 5", "free", "look -", "arrive 8"},
                  done,
                  false},
        port_case{"held_then_freed_then_taken_away",
                  {"arrive 5", "look 5", "held", "free", "look 5", "leave 5"},
                  vacant,
                  false}),
    testing_support::case_name{});

TEST(station_port_look, is_wanted_for_a_module_to_confirm_and_after_a_unit) {
    port_state state;
    EXPECT_FALSE(wants_look(state));
    note_arrival(state, 5);
    EXPECT_TRUE(wants_look(state));
    note_fresh_look(state, true, 5);
    note_unit_started(state);
    EXPECT_FALSE(wants_look(state));
    note_unit_ended(state, false, false);
    EXPECT_TRUE(wants_look(state));
    note_fresh_look(state, true, 5);
    EXPECT_FALSE(wants_look(state));
}

} // namespace
