// The rule of which module a run serves, over the candidates an edge lists: with a port, the
// module at it and no other; without one (a browser), a module is taken by itself only while no
// other module could be it, and otherwise the operator chooses where one can be asked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_names.h"
#include "usb/module_choice.h"
#include "usb/port_name.h"

namespace {

module_port port(const char* name) {
    module_port parsed;
    EXPECT_TRUE(parse_port_name(name, parsed)) << name;
    return parsed;
}

// A candidate: its port ("" for unknown), whether it is the served device, its identity.
module_candidate at(const char* name, std::uint32_t identity, bool served = false) {
    return {*name == '\0' ? module_port{} : port(name), served, identity};
}

constexpr choice_edge PROGRAM{false, false};
constexpr choice_edge WINDOWS_PROGRAM{false, true};
constexpr choice_edge PAGE{true, false};

TEST(module_choice, at_the_start_a_port_asked_for_names_the_one_module) {
    const std::vector<module_candidate> listed{at("1-3", 1), at("1-2", 2), at("2-2", 3)};
    const module_port wanted = port("1-2");
    const module_choice chosen = choose_module(listed, &wanted, PROGRAM);
    EXPECT_EQ(chosen.outcome, choice_outcome::serve);
    EXPECT_EQ(chosen.index, 1U);
    const module_port absent = port("1-2.1");
    EXPECT_EQ(choose_module(listed, &absent, PROGRAM).outcome, choice_outcome::none);
}

struct start_case {
    const char* name;
    std::size_t modules;
    choice_edge edge;
    choice_outcome outcome;
};

void PrintTo(const start_case& c, std::ostream* out) {
    *out << c.name;
}

class first_choice : public ::testing::TestWithParam<start_case> {};

// Without a port: the program takes the first listed, as it always did; a page asks unless
// exactly one module is granted.
TEST_P(first_choice, without_a_port) {
    const auto& c = GetParam();
    std::vector<module_candidate> listed;
    for (std::size_t index = 0; index < c.modules; ++index) {
        listed.push_back(at("", static_cast<std::uint32_t>(index + 1)));
    }
    const module_choice chosen = choose_module(listed, nullptr, c.edge);
    EXPECT_EQ(chosen.outcome, c.outcome);
    if (c.outcome == choice_outcome::serve) {
        EXPECT_EQ(chosen.index, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    modules, first_choice,
    ::testing::Values(start_case{"program_none", 0, PROGRAM, choice_outcome::none},
                      start_case{"program_one", 1, PROGRAM, choice_outcome::serve},
                      start_case{"program_two", 2, PROGRAM, choice_outcome::serve},
                      start_case{"page_none", 0, PAGE, choice_outcome::operator_chooses},
                      start_case{"page_one", 1, PAGE, choice_outcome::serve},
                      start_case{"page_two", 2, PAGE, choice_outcome::operator_chooses}),
    testing_support::case_name{});

// After a reset, with the port known: the new device at the port, never one at another port;
// the served object again only where the edge lists it again once back, and a new device first.
TEST(module_choice, after_a_reset_the_module_is_the_one_back_at_its_port) {
    module_search search = start_search(port("1-2"), 3);
    const std::vector<module_candidate> away{at("1-2", 5, true), at("1-3", 6)};
    EXPECT_EQ(choose_returned_module(search, away, PROGRAM).outcome, choice_outcome::none);
    EXPECT_EQ(choose_returned_module(search, away, WINDOWS_PROGRAM).index, 0U);
    const std::vector<module_candidate> back{at("1-2", 5, true), at("1-3", 6), at("1-2", 7)};
    const module_choice chosen = choose_returned_module(search, back, WINDOWS_PROGRAM);
    EXPECT_EQ(chosen.outcome, choice_outcome::serve);
    EXPECT_EQ(chosen.index, 2U);
    const std::vector<module_candidate> elsewhere{at("2-2", 8)};
    EXPECT_EQ(choose_returned_module(search, elsewhere, PAGE).outcome, choice_outcome::none)
        << "the same port numbers on another bus are another module";
}

// After a reset, with no port: each step is one look of the edge, and what it must decide then,
// or a moment that the edge only notes (a browser's event between two looks).
struct look {
    std::vector<module_candidate> listed;
    choice_outcome page;    // what a page does at this look
    choice_outcome program; // what the program does at this look
    bool noted_only = false;
};

struct search_case {
    const char* name;
    std::size_t modules_at_start;
    std::vector<look> looks;
};

void PrintTo(const search_case& c, std::ostream* out) {
    *out << c.name;
}

class unknown_port_search : public ::testing::TestWithParam<search_case> {};

TEST_P(unknown_port_search, takes_a_module_only_while_no_other_could_be_it) {
    const auto& c = GetParam();
    module_search for_page = start_search({}, c.modules_at_start);
    module_search for_program = start_search({}, c.modules_at_start);
    int step = 0;
    for (const look& seen : c.looks) {
        ++step;
        if (seen.noted_only) {
            note_modules(for_page, seen.listed);
            note_modules(for_program, seen.listed);
            continue;
        }
        EXPECT_EQ(choose_returned_module(for_page, seen.listed, PAGE).outcome, seen.page)
            << "the page at look " << step;
        EXPECT_EQ(choose_returned_module(for_program, seen.listed, PROGRAM).outcome, seen.program)
            << "the program at look " << step;
    }
}

constexpr auto SERVE = choice_outcome::serve;
constexpr auto NONE = choice_outcome::none;
constexpr auto ASK = choice_outcome::operator_chooses;

INSTANTIATE_TEST_SUITE_P(
    looks, unknown_port_search,
    ::testing::Values(
        search_case{
            "alone_throughout",
            1,
            {{{at("", 1, true)}, NONE, NONE}, {{}, NONE, NONE}, {{at("", 2)}, SERVE, SERVE}}},
        search_case{"another_attached_at_the_start", 2, {{{at("", 2)}, ASK, NONE}}},
        search_case{"another_plugged_before_the_module_left",
                    1,
                    {{{at("", 1, true), at("", 9)}, ASK, NONE}, {{at("", 9)}, ASK, NONE}}},
        search_case{
            "another_plugged_while_away_then_the_module_back",
            1,
            {{{}, NONE, NONE}, {{at("", 9)}, SERVE, SERVE}, {{at("", 9), at("", 2)}, ASK, NONE}}},
        search_case{"another_seen_and_gone_again",
                    1,
                    {{{at("", 9), at("", 2)}, ASK, NONE}, {{at("", 2)}, ASK, NONE}}},
        search_case{
            "two_newcomers_one_after_the_other_during_the_pause",
            1,
            {{{at("", 9)}, NONE, NONE, true}, {{}, NONE, NONE, true}, {{at("", 2)}, ASK, NONE}}},
        // The module served, reset again: the second search starts from it.
        search_case{"a_second_reset_of_the_module_served",
                    1,
                    {{{at("", 2)}, SERVE, SERVE},
                     {{at("", 2, true)}, NONE, NONE},
                     {{at("", 3)}, SERVE, SERVE}}}),
    testing_support::case_name{});

} // namespace
