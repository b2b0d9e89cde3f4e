// When modules are plugged in and pulled out: at a time, or at another module's first event,
// and one module after the other at a shared port.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_timeline.h"

namespace {

using kald12_emu::bus_event;
using kald12_emu::step_kind;
using kald12_emu::timeline_step;
using namespace std::chrono_literals;

const auto T0 = kald12_emu::timeline_clock::time_point{} + 1000s;

// A module as the options would describe it, at bus 1.
kald12_emu::module_setup module_at(int port, const char* plug_at = nullptr,
                                   const char* pull_at = nullptr) {
    kald12_emu::module_setup setup;
    setup.port = port;
    for (const auto& [text, moment] :
         {std::pair{plug_at, &setup.plug_at}, std::pair{pull_at, &setup.pull_at}}) {
        if (text != nullptr) {
            kald12_emu::bus_moment parsed;
            EXPECT_TRUE(kald12_emu::parse_moment(text, parsed)) << text;
            *moment = parsed;
        }
    }
    return setup;
}

// Steps as words: "plug 1", "pull 2", "pull 3 unplugged", "wait 2 for 1" (modules from 1).
std::vector<std::string> words(const std::vector<timeline_step>& steps) {
    std::vector<std::string> said;
    for (const timeline_step& step : steps) {
        const std::string module = std::to_string(step.module + 1);
        switch (step.kind) {
        case step_kind::plug:
            said.push_back("plug " + module);
            break;
        case step_kind::pull:
            said.push_back("pull " + module + (step.was_plugged ? "" : " unplugged"));
            break;
        case step_kind::wait:
            said.push_back("wait " + module + " for " + std::to_string(step.holder + 1));
            break;
        }
    }
    return said;
}

using said = std::vector<std::string>;

TEST(bus_timeline, plugs_the_modules_of_the_start_then_each_at_its_time) {
    const std::vector modules{module_at(3), module_at(2, "500"), module_at(1, nullptr, "200")};
    kald12_emu::bus_timeline timeline = kald12_emu::make_timeline(modules);
    EXPECT_EQ(words(kald12_emu::plug_at_start(timeline)), (said{"plug 1", "plug 3"}));
    EXPECT_FALSE(
        kald12_emu::next_due(timeline).has_value()); // nothing counts before the program starts
    kald12_emu::start_timeline(timeline, T0);
    EXPECT_EQ(kald12_emu::next_due(timeline), T0 + 200ms);
    EXPECT_TRUE(words(kald12_emu::take_due(timeline, T0 + 199ms)).empty());
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 200ms)), (said{"pull 3"}));
    EXPECT_TRUE(kald12_emu::is_pulled(timeline, 2));
    EXPECT_EQ(kald12_emu::next_due(timeline), T0 + 500ms);
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 2s)), (said{"plug 2"}));
    EXPECT_FALSE(kald12_emu::next_due(timeline).has_value());
}

// A production line: the written module is pulled when it has booted its new firmware, and the
// next one, waiting at the same port from the start, is plugged in at once; a third comes
// half a second after the second was pulled.
TEST(bus_timeline, lets_a_module_wait_for_its_port_until_the_one_there_is_pulled) {
    const std::vector modules{module_at(2, nullptr, "rebooted:1+200"),
                              module_at(2, nullptr, "writing:2"), module_at(2, "pulled:2+500")};
    kald12_emu::bus_timeline timeline = kald12_emu::make_timeline(modules);
    EXPECT_EQ(words(kald12_emu::plug_at_start(timeline)), (said{"plug 1", "wait 2 for 1"}));
    kald12_emu::start_timeline(timeline, T0);
    kald12_emu::record_event(timeline, 0, bus_event::left, T0 + 1s);
    kald12_emu::record_event(timeline, 0, bus_event::rebooted, T0 + 9s);
    EXPECT_EQ(kald12_emu::next_due(timeline), T0 + 9200ms);
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 9200ms)), (said{"pull 1", "plug 2"}));
    kald12_emu::record_event(timeline, 1, bus_event::writing, T0 + 12s);
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 12s)), (said{"pull 2"}));
    EXPECT_EQ(kald12_emu::next_due(timeline), T0 + 12500ms);
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 12500ms)), (said{"plug 3"}));
    EXPECT_TRUE(kald12_emu::still_waiting(timeline).empty());
}

TEST(bus_timeline, counts_only_the_first_time_of_an_event) {
    const std::vector modules{module_at(2), module_at(1, "left:1+100")};
    kald12_emu::bus_timeline timeline = kald12_emu::make_timeline(modules);
    kald12_emu::plug_at_start(timeline);
    kald12_emu::start_timeline(timeline, T0);
    kald12_emu::record_event(timeline, 0, bus_event::loader,
                             T0 + 1s); // another event: nothing waits for it
    EXPECT_FALSE(kald12_emu::next_due(timeline).has_value());
    kald12_emu::record_event(timeline, 0, bus_event::left, T0 + 2s);
    kald12_emu::record_event(timeline, 0, bus_event::left, T0 + 3s);
    EXPECT_EQ(kald12_emu::next_due(timeline), T0 + 2100ms);
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 5s)), (said{"plug 2"}));
    kald12_emu::record_event(timeline, 0, bus_event::left, T0 + 6s);
    EXPECT_FALSE(kald12_emu::next_due(timeline).has_value());
}

// Of one time, a pull comes before a plug, so that the plug finds the port free; a module pulled
// before its plug came is never plugged in, and what waits for its pull still comes.
TEST(bus_timeline, pulls_before_it_plugs_and_pulls_a_module_never_plugged_in) {
    const std::vector modules{module_at(2, "1000", nullptr), module_at(2, nullptr, "1000"),
                              module_at(1, "500", "700"), module_at(3, "pulled:3")};
    kald12_emu::bus_timeline timeline = kald12_emu::make_timeline(modules);
    EXPECT_EQ(words(kald12_emu::plug_at_start(timeline)), (said{"plug 2"}));
    kald12_emu::start_timeline(timeline, T0);
    kald12_emu::record_event(timeline, 2, bus_event::writing,
                             T0); // before its plug: it cannot, nothing waits
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 600ms)), (said{"plug 3"}));
    EXPECT_EQ(words(kald12_emu::take_due(timeline, T0 + 1s)),
              (said{"pull 3", "plug 4", "pull 2", "plug 1"}));

    // A pulled module leaves the bus: the transport says so, as for every departure.
    const std::vector leaving{module_at(2, "left:2"), module_at(1, nullptr, "300")};
    kald12_emu::bus_timeline pulled = kald12_emu::make_timeline(leaving);
    kald12_emu::plug_at_start(pulled);
    kald12_emu::start_timeline(pulled, T0);
    EXPECT_EQ(words(kald12_emu::take_due(pulled, T0 + 300ms)), (said{"pull 2"}));
    EXPECT_FALSE(kald12_emu::next_due(pulled).has_value());
    kald12_emu::record_event(pulled, 1, bus_event::left, T0 + 300ms);
    EXPECT_EQ(words(kald12_emu::take_due(pulled, T0 + 300ms)), (said{"plug 1"}));

    const std::vector early{module_at(2, "500", "200"), module_at(3, "pulled:1+50")};
    kald12_emu::bus_timeline gone = kald12_emu::make_timeline(early);
    kald12_emu::plug_at_start(gone);
    kald12_emu::start_timeline(gone, T0);
    EXPECT_EQ(words(kald12_emu::take_due(gone, T0 + 1s)), (said{"pull 1 unplugged", "plug 2"}));
    EXPECT_FALSE(kald12_emu::next_due(gone).has_value());
}

TEST(bus_timeline, tells_who_still_waits_at_the_end) {
    const std::vector modules{module_at(2, nullptr, "left:1"), module_at(2)};
    kald12_emu::bus_timeline timeline = kald12_emu::make_timeline(modules);
    kald12_emu::plug_at_start(timeline);
    kald12_emu::start_timeline(timeline, T0);
    EXPECT_EQ(words(kald12_emu::still_waiting(timeline)), (said{"wait 2 for 1"}));
}

} // namespace
