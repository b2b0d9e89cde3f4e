/*
 * Feeds literal argument lists to the emulator's command line parser and checks the settings or
 * the refusal that comes out. Apart from the help text and the moments, which are checked on their
 * own functions, the tests go through parse, which returns status, error and settings in one
 * value. Inputs that differ only in their values are rows of a table, run by one test body. The
 * refusals come in two tables: one compares the whole message, the other only asks for a single
 * line that names the option.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_options.h"

namespace {

using kald12_emu::parse_status;
using kald12_model::fault_kind;

// The shared options alone, as a transport without options of its own reads them.
struct parsed {
    parse_status status;
    std::string error;
    kald12_emu::shared_settings settings;
};

// Stands in for a transport's own settings, because the parser is a template over that type and
// needs one even when there is nothing to fill.
struct no_options {};

// The arguments begin after the emulator's own name. The span of transport options is empty, so
// there is nothing but the shared table to match an option against. Status and error are copied
// out of the outcome, while the settings are filled in place.
parsed parse(std::vector<const char*> args) {
    parsed result{};
    no_options none;
    std::vector<no_options> records; // nothing of its own for any module
    const auto outcome = kald12_emu::parse_command_line(
        args, result.settings, std::span<const kald12_emu::option<no_options>>{}, none, records);
    result.status = outcome.status;
    result.error = outcome.error;
    return result;
}

// The reference points into the result. Called on a temporary, as in module_1(parse(...)).model,
// it holds until the end of that statement only, so name the result first when more than one check
// needs it. There must be at least one module, as front() on an empty vector is undefined.
const kald12_emu::module_setup& module_1(const parsed& result) {
    return result.settings.modules.front();
}

TEST(emulator_options, default_to_a_typical_operative_module_of_revision_1_1) {
    const auto result = parse({"--", "kald12-update"});
    ASSERT_EQ(result.status, parse_status::run);
    // An ASSERT, since module_1 below may not be called on an empty list. One module is there
    // although no option asked for it.
    ASSERT_EQ(result.settings.modules.size(), 1U);
    const auto& s = module_1(result);
    EXPECT_EQ(s.model.start_mode, kald12_model::module_mode::operative);
    // Version words carry the major number in the high byte and the minor in the low one: 0x0103
    // is 1.3, and 0x0101 below is 1.1.
    EXPECT_EQ(s.model.app_frm, 0x0103);
    EXPECT_EQ(s.model.app_hw, 0x0101);
    EXPECT_EQ(s.model.loader_frm, 0xFF00);
    EXPECT_EQ(s.model.loader_io, 0x0100);
    EXPECT_EQ(s.model.touch_from_reset, 1);
    EXPECT_TRUE(s.model.faults.empty());
    EXPECT_EQ(s.model.leave_delay_ms, 0);
    EXPECT_EQ(s.restart_delay_ms, 300);
    EXPECT_FALSE(s.never_returns);
    EXPECT_EQ(s.port, 2); // where it has always been, with or without a second module
    EXPECT_EQ(result.settings.program, (std::vector<std::string>{"kald12-update"}));
}

// A version as typed and the 16-bit word it must become.
struct word_case {
    const char* text;
    std::uint16_t expected;
};

// Empty on purpose: it only gives the parameterized test its suite name and the type of its rows.
class version_words : public ::testing::TestWithParam<word_case> {};

TEST_P(version_words, are_read_in_decimal_hexadecimal_or_major_minor) {
    const auto result = parse({"--frm", GetParam().text});
    ASSERT_EQ(result.status, parse_status::run) << result.error;
    EXPECT_EQ(module_1(result).model.app_frm, GetParam().expected);
}

// 258 is 1 * 256 + 2, so it gives the same word as 0x0102 and 1.2; 255.0 is 255 * 256, or 0xFF00.
// 65535 is the highest word there is: 65536 and 1.256 stand among the refused arguments below. The
// prefix may be 0x or 0X.
INSTANTIATE_TEST_SUITE_P(cases, version_words,
                         ::testing::Values(word_case{"258", 0x0102}, word_case{"0x0102", 0x0102},
                                           word_case{"0XFEFF", 0xFEFF}, word_case{"1.2", 0x0102},
                                           word_case{"255.0", 0xFF00}, word_case{"0", 0},
                                           word_case{"65535", 0xFFFF}));

TEST(emulator_options, loader_hw_follows_hw_unless_given) {
    EXPECT_EQ(module_1(parse({"--hw", "1.2"})).model.loader_hw, 0x0102);
    // --loader-hw wins although it comes first, so the value cannot simply be copied whenever --hw
    // is read.
    EXPECT_EQ(module_1(parse({"--loader-hw=1.1", "--hw", "1.2"})).model.loader_hw, 0x0101);
    // A given 0 is kept and not replaced by --hw, so 0 cannot serve as the mark for "not given".
    EXPECT_EQ(module_1(parse({"--hw", "1.2", "--loader-hw", "0"})).model.loader_hw, 0);
    // Module 2 takes neither the 1.1 given to module 1 nor the default. at() throws if the second
    // module is absent, where an index would read past the end.
    const auto two = parse({"--loader-hw", "1.1", "--module", "--hw", "1.2"});
    EXPECT_EQ(two.settings.modules.at(1).model.loader_hw, 0x0102); // its own --hw
}

// A fault is placed in one of two ways, and the fields of the other way hold their "unused" value:
// 0 for exchange, -1 for block and chunk. The two differ because exchanges count from 1 (stall@0
// is refused below), while block 0, chunk 0 is a real place.
struct fault_case {
    const char* text;
    fault_kind kind;
    long exchange;
    int block;
    int chunk;
};

class faults : public ::testing::TestWithParam<fault_case> {};

TEST_P(faults, are_placed_by_exchange_or_by_block_and_chunk) {
    const auto result = parse({"--fault", GetParam().text});
    ASSERT_EQ(result.status, parse_status::run) << result.error;
    ASSERT_EQ(module_1(result).model.faults.size(), 1U);
    const auto& fault = module_1(result).model.faults.front();
    EXPECT_EQ(fault.kind, GetParam().kind);
    EXPECT_EQ(fault.exchange, GetParam().exchange);
    EXPECT_EQ(fault.block, GetParam().block);
    EXPECT_EQ(fault.chunk, GetParam().chunk);
    // The description must give back the very text that was parsed, so a row has to be written in
    // the form describe_fault uses.
    EXPECT_EQ(kald12_emu::describe_fault(fault), GetParam().text);
}

// Block 39 and chunk 69 are the last ones accepted; 40 and 70 are in the refused arguments below.
// The second row holds the other end, block 0 and chunk 0, which must not be taken for "no place
// given".
INSTANTIATE_TEST_SUITE_P(
    cases, faults,
    ::testing::Values(fault_case{"timeout@block=3,chunk=20", fault_kind::no_answer, 0, 3, 20},
                      fault_case{"stall@block=0,chunk=0", fault_kind::stall, 0, 0, 0},
                      fault_case{"vanish@block=39,chunk=69", fault_kind::vanish, 0, 39, 69},
                      fault_case{"wrong-code@1", fault_kind::wrong_code, 1, -1, -1},
                      fault_case{"empty-reply@4", fault_kind::empty_reply, 4, -1, -1},
                      fault_case{"one-byte@2800", fault_kind::one_byte, 2800, -1, -1},
                      fault_case{"short-reply@3", fault_kind::short_reply, 3, -1, -1},
                      fault_case{"short-write@block=7,chunk=12", fault_kind::short_write, 0, 7,
                                 12}));

// Each --fault adds to the list, unlike --restart-delay, where the last one given replaces the one
// before. Both spellings, with a space and with an equals sign, feed the same list.
TEST(emulator_options, take_several_faults_in_order) {
    const auto result = parse({"--fault", "stall@5", "--fault=timeout@block=1,chunk=2"});
    ASSERT_EQ(module_1(result).model.faults.size(), 2U);
    EXPECT_EQ(module_1(result).model.faults[0].kind, fault_kind::stall);
    EXPECT_EQ(module_1(result).model.faults[1].kind, fault_kind::no_answer);
}

// One command line with options of both kinds: those kept for each module, read through module_1,
// and those of the whole run, such as the message log and the verbose flag, read from the settings
// themselves.
TEST(emulator_options, read_the_bus_and_the_results) {
    const auto result = parse({"--start",
                               "loader",
                               "--touch",
                               "2",
                               "--restart-delay",
                               "4000",
                               "--leave-delay=5600",
                               "--second-module",
                               "--flash-out",
                               "flash.bin",
                               "--flash-in",
                               "old.bin",
                               "--request-log",
                               "requests.log",
                               "--log",
                               "emu.log",
                               "-v",
                               "--",
                               "prog",
                               "--hw",
                               "--",
                               "x"});
    ASSERT_EQ(result.status, parse_status::run) << result.error;
    const auto& s = module_1(result);
    EXPECT_EQ(s.model.start_mode, kald12_model::module_mode::loader);
    EXPECT_EQ(s.model.touch_from_reset, 2);
    EXPECT_EQ(s.restart_delay_ms, 4000);
    EXPECT_EQ(s.model.leave_delay_ms, 5600);
    // --second-module came before --flash-out, yet the file belongs to module 1. Unlike --module,
    // it does not change which module the options after it describe.
    EXPECT_EQ(s.flash_out, "flash.bin");
    EXPECT_EQ(s.flash_in, "old.bin");
    EXPECT_EQ(s.request_log, "requests.log");
    EXPECT_EQ(result.settings.message_log, "emu.log");
    EXPECT_TRUE(result.settings.verbose);
    // Everything after the first "--" belongs to the program, options and all.
    EXPECT_EQ(result.settings.program, (std::vector<std::string>{"prog", "--hw", "--", "x"}));
    // The second module comes after module 1, as it leaves the factory, and at the lower port.
    ASSERT_EQ(result.settings.modules.size(), 2U);
    const auto& second = result.settings.modules[1];
    EXPECT_EQ(second.model.start_mode, kald12_model::module_mode::operative);
    EXPECT_TRUE(second.model.faults.empty());
    // The default again, not the 4000 given to module 1.
    EXPECT_EQ(second.restart_delay_ms, 300);
    EXPECT_TRUE(second.flash_out.empty());
    EXPECT_EQ(s.port, 2);
    EXPECT_EQ(second.port, 1);
}

// Module options describe module 1 until the first --module, then each --module's own.
TEST(emulator_options, module_options_belong_to_the_module_they_follow) {
    const auto result = parse({"--hw", "1.2", "--fault", "stall@3", "--flash-out", "a.bin",
                               "--module", "--start", "loader", "--flash-out", "b.bin",
                               "--request-log", "b.log", "--module", "--port", "7"});
    ASSERT_EQ(result.status, parse_status::run) << result.error;
    const auto& modules = result.settings.modules;
    ASSERT_EQ(modules.size(), 3U);
    EXPECT_EQ(modules[0].model.app_hw, 0x0102);
    EXPECT_EQ(modules[0].model.faults.size(), 1U);
    // Back at the default 1.1: a new module starts from the defaults and not from a copy of the
    // module before it, which had 1.2 and a fault.
    EXPECT_EQ(modules[1].model.app_hw, 0x0101);
    EXPECT_TRUE(modules[1].model.faults.empty());
    EXPECT_EQ(modules[1].model.start_mode, kald12_model::module_mode::loader);
    EXPECT_EQ(modules[0].flash_out, "a.bin");
    EXPECT_EQ(modules[1].flash_out, "b.bin");
    EXPECT_TRUE(modules[2].flash_out.empty());
    EXPECT_TRUE(modules[0].request_log.empty());
    EXPECT_EQ(modules[1].request_log, "b.log");
    // Module 1 at the highest free port, the others below it, one given its own.
    EXPECT_EQ(modules[0].port, 3);
    EXPECT_EQ(modules[1].port, 2);
    EXPECT_EQ(modules[2].port, 7);
}

TEST(emulator_options, two_modules_at_one_port_are_refused) {
    // With two modules, module 1 gets port 2 without asking, and module 2 asks for the same one.
    // Neither has a --pull-at that would free it. The exact wording of such a message is checked
    // in refused_settings.
    const auto result = parse({"--module", "--port", "2"});
    EXPECT_EQ(result.status, parse_status::error);
    EXPECT_NE(result.error.find("port 2"), std::string::npos) << result.error;
}

TEST(emulator_options, read_touch_and_restart_words) {
    // The words are stored as numbers: "never" as 0, "always" as 1. A typed 0 is refused all the
    // same (see the refused arguments), so "never" is the only way to get it.
    EXPECT_EQ(module_1(parse({"--touch", "never"})).model.touch_from_reset, 0);
    EXPECT_EQ(module_1(parse({"--touch", "always"})).model.touch_from_reset, 1);
    EXPECT_EQ(module_1(parse({"--touch", "3"})).model.touch_from_reset, 3);
    EXPECT_TRUE(module_1(parse({"--restart-delay", "never"})).never_returns);
    // The last one counts, and a number has to clear the flag that "never" set before it.
    EXPECT_FALSE(
        module_1(parse({"--restart-delay", "never", "--restart-delay", "5"})).never_returns);
}

TEST(emulator_options, answer_help_before_anything_else) {
    // The bad version after --help must not turn the answer into an error.
    EXPECT_EQ(parse({"--hw", "258", "--help", "--hw", "bad"}).status, parse_status::help);
    EXPECT_EQ(parse({"-h"}).status, parse_status::help);
    EXPECT_EQ(parse({"--", "prog", "--help"}).status, parse_status::run); // the program's own
}

// The help comes from the same table as the parser: every option it lists is one it reads.
TEST(emulator_options, help_lists_every_option_of_the_table_and_only_those) {
    const std::string help = kald12_emu::help_text(kald12_emu::shared_options());
    int listed = 0;
    for (const auto& row : kald12_emu::shared_options()) {
        // A row without a name is a heading of the help: its text is printed with a colon at the
        // end of the line, and it does not count as an option.
        if (row.name.empty()) {
            EXPECT_NE(help.find(std::string(row.help) + ":\n"), std::string::npos) << row.help;
            continue;
        }
        ++listed;
        // Rebuilds the start of the option's line as the help prints it: two spaces, the short
        // name and a comma if there is one, the long name, then a space and the value if it takes
        // one.
        const std::string shown =
            "  " + (row.short_name.empty() ? std::string() : std::string(row.short_name) + ", ") +
            std::string(row.name) + (row.value.empty() ? "" : " " + std::string(row.value));
        EXPECT_NE(help.find(shown), std::string::npos) << shown;
    }
    // Counts the lines that begin with two spaces and a dash. The loop above proves that no option
    // of the table is missing from the help; equal counts prove that the help shows none besides.
    std::size_t options_in_help = 0;
    for (std::size_t at = help.find("\n  -"); at != std::string::npos;
         at = help.find("\n  -", at + 1)) {
        ++options_in_help;
    }
    // The search needs a newline before the option, so an option on the very first line is added
    // by hand.
    EXPECT_EQ(options_in_help + (help.starts_with("  -") ? 1 : 0), std::size_t(listed));
    // Each line, the last one too, has to end in a newline, whose place is end. The limit is 100
    // characters without it.
    for (std::size_t start = 0; start < help.size();) {
        const std::size_t end = help.find('\n', start);
        EXPECT_LE(end - start, 100U) << help.substr(start, end - start);
        start = end + 1;
    }
    EXPECT_NE(help.find("short-write"), std::string::npos);
}

// A plain time is held as the event "started" with module 0, which stands for no module, as
// modules count from 1. The written form has a field of its own because it can differ from the
// text typed.
struct moment_case {
    const char* text;
    kald12_emu::bus_event event;
    int module;
    int after_ms;
    const char* written; // as messages write it back
};

class moments : public ::testing::TestWithParam<moment_case> {};

// Tests parse_moment alone, which does not know how many modules there are. That a named module
// exists is checked by the full parser, as the first row of refused_settings shows.
TEST_P(moments, are_a_time_or_an_event_of_a_module_with_a_delay) {
    kald12_emu::bus_moment moment;
    ASSERT_TRUE(kald12_emu::parse_moment(GetParam().text, moment)) << GetParam().text;
    EXPECT_EQ(moment.event, GetParam().event);
    EXPECT_EQ(moment.module, GetParam().module);
    EXPECT_EQ(moment.after_ms, GetParam().after_ms);
    EXPECT_EQ(kald12_emu::describe_moment(moment), GetParam().written);
}

using kald12_emu::bus_event;
// "writing:1+0" comes back as "writing:1", as a delay of 0 is left out, while a plain time of 0 is
// still written "0". Module 32 is the highest number a module can have.
INSTANTIATE_TEST_SUITE_P(
    cases, moments,
    ::testing::Values(moment_case{"1500", bus_event::started, 0, 1500, "1500"},
                      moment_case{"0", bus_event::started, 0, 0, "0"},
                      moment_case{"left:1", bus_event::left, 1, 0, "left:1"},
                      moment_case{"loader:2+300", bus_event::loader, 2, 300, "loader:2+300"},
                      moment_case{"writing:1+0", bus_event::writing, 1, 0, "writing:1"},
                      moment_case{"rebooted:32+10", bus_event::rebooted, 32, 10, "rebooted:32+10"},
                      moment_case{"pulled:3+500", bus_event::pulled, 3, 500, "pulled:3+500"}));

TEST(emulator_options, plug_and_pull_belong_to_the_module_they_follow) {
    const auto result = parse({"--pull-at", "rebooted:1+200", "--module", "--port", "2",
                               "--plug-at", "pulled:1+500", "--module", "--plug-at", "2000"});
    ASSERT_EQ(result.status, parse_status::run) << result.error;
    const auto& modules = result.settings.modules;
    EXPECT_FALSE(modules[0].plug_at.has_value());
    // ASSERT and not EXPECT, as the next line reads the value, which is undefined for an empty
    // optional.
    ASSERT_TRUE(modules[0].pull_at.has_value());
    EXPECT_EQ(kald12_emu::describe_moment(*modules[0].pull_at), "rebooted:1+200");
    ASSERT_TRUE(modules[1].plug_at.has_value());
    EXPECT_EQ(kald12_emu::describe_moment(*modules[1].plug_at), "pulled:1+500");
    EXPECT_FALSE(modules[1].pull_at.has_value());
    EXPECT_EQ(kald12_emu::describe_moment(*modules[2].plug_at), "2000");
    // Module 1 keeps the highest port of the bus, which module 2 takes after it.
    EXPECT_EQ(modules[0].port, 3);
    EXPECT_EQ(modules[1].port, 2);
    // Port 3 went to module 1 and port 2 was asked for, so the third module gets the one left
    // below.
    EXPECT_EQ(modules[2].port, 1);
}

// A production line: one module after the other in one port, each plugged in when the one before
// was pulled out, or waiting for the port from the start.
TEST(emulator_options, let_modules_share_a_port_one_after_the_other) {
    // In the first row module 2 comes 500 ms after module 1 is pulled; in the second it has no
    // time and waits from the start. In the third, module 3's time may come while module 2 still
    // holds the port, which is accepted because module 2 has a pull. In the last, module 2 is
    // pulled at its own "left", which is allowed, unlike waiting for its own pull.
    for (const auto& args : std::vector<std::vector<const char*>>{
             {"--pull-at", "rebooted:1", "--module", "--port", "2", "--plug-at", "pulled:1+500"},
             {"--pull-at", "writing:1+100", "--module", "--port", "2"},
             {"--pull-at", "5000", "--module", "--port", "2", "--pull-at", "left:2", "--module",
              "--port", "2", "--plug-at", "100"},
             {"--plug-at", "left:2", "--module", "--port", "2", "--pull-at", "left:2"}}) {
        const auto result = parse(args);
        EXPECT_EQ(result.status, parse_status::run) << args.front() << ": " << result.error;
    }
}

// Arguments that are each well formed but make a plan that cannot happen, and the whole message
// expected for them.
struct settings_refusal {
    std::vector<const char*> args;
    const char* error;
};

class refused_settings : public ::testing::TestWithParam<settings_refusal> {};

// The message is compared in full, so a change of its wording has to be made in the rows as well.
TEST_P(refused_settings, say_why_they_can_never_work) {
    const auto result = parse(GetParam().args);
    EXPECT_EQ(result.status, parse_status::error);
    EXPECT_EQ(result.error, GetParam().error);
}

// In the first circle, module 1 waits for module 2 to leave, which must be plugged in first, and
// module 2 waits for module 1's loader. Equal times of 300 are refused because a pull goes before
// a plug of the same time. In the last two rows the module without a --plug-at and --pull-at holds
// the port from the start, so the blame falls on the other: module 2 in one, module 1 in the
// other.
INSTANTIATE_TEST_SUITE_P(
    cases, refused_settings,
    ::testing::Values(
        settings_refusal{{"--plug-at", "left:2"},
                         "module 1's --plug-at left:2 names no module (there are 1)"},
        settings_refusal{{"--plug-at", "left:1+5"},
                         "module 1's --plug-at left:1+5 waits for the module itself, which is "
                         "not plugged in yet"},
        settings_refusal{{"--pull-at", "pulled:1"},
                         "module 1's --pull-at pulled:1 waits for its "
                         "own pull"},
        settings_refusal{{"--module", "--plug-at", "pulled:1"},
                         "module 2's --plug-at pulled:1 waits for a pull that never comes (module "
                         "1 has no --pull-at)"},
        settings_refusal{{"--plug-at", "left:2", "--module", "--plug-at", "loader:1"},
                         "module 1 is never plugged in: its --plug-at waits, through the modules "
                         "it names, for itself"},
        settings_refusal{{"--pull-at", "pulled:2", "--module", "--pull-at", "pulled:1"},
                         "module 1 is never pulled out: its --pull-at waits, through the modules "
                         "it names, for itself"},
        settings_refusal{{"--plug-at", "300", "--pull-at", "300"},
                         "module 1 is pulled out (--pull-at 300) before it is plugged in "
                         "(--plug-at 300)"},
        settings_refusal{{"--module", "--port", "2", "--plug-at", "5000"},
                         "two modules at port 2 of bus 1 that are never pulled out (module 1 and "
                         "module 2; see --port, --pull-at)"},
        settings_refusal{{"--module", "--port", "2", "--pull-at", "100"},
                         "module 2 never gets port 2 of bus 1: module 1 is there from the start "
                         "and never pulled out"},
        settings_refusal{{"--pull-at", "100", "--plug-at", "50", "--module", "--port", "2"},
                         "module 1 never gets port 2 of bus 1: module 2 is there from the start "
                         "and never pulled out"}));

TEST(emulator_options, refuse_more_than_32_modules_and_more_than_15_on_a_bus) {
    std::vector<const char*> args;
    // Fifteen more besides module 1 make 16, one more than the 15 ports of a bus, so the last one
    // is left without.
    for (int module = 2; module <= 16; ++module) {
        args.push_back("--module");
    }
    EXPECT_EQ(parse(args).error, "module 16 has no port left on bus 1 (give it --port or "
                                 "another --bus)");
    // Seventeen more bring the total to 33. Ports are short here too, but the message must be the
    // one about the total.
    for (int module = 17; module <= 33; ++module) {
        args.push_back("--module");
    }
    EXPECT_EQ(parse(args).error, "at most 32 modules in all");
}

// Each row is a whole argument list, and its first entry is the option that the message has to
// name.
class refused_arguments : public ::testing::TestWithParam<std::vector<const char*>> {};

TEST_P(refused_arguments, give_one_line_naming_the_option) {
    const auto result = parse(GetParam());
    EXPECT_EQ(result.status, parse_status::error);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    const std::string_view first = GetParam().front();
    // A bare word such as the program's name without "--" before it is no option, so only the
    // general checks apply to it.
    if (first.starts_with("--")) {
        // Cuts "--module=3" to "--module". Without an equals sign find gives npos, and substr then
        // keeps the whole argument.
        const std::string_view name = first.substr(0, first.find('='));
        EXPECT_NE(result.error.find(name), std::string::npos) << result.error;
    }
}

// Several rows lie just past a limit: 1.256, 65536, block 40, chunk 70, port 16. Others leave out
// a part, such as "0x", "left:" or a block without its chunk. "never" is a word of --touch and
// --restart-delay, but not of --leave-delay.
INSTANTIATE_TEST_SUITE_P(
    cases, refused_arguments,
    ::testing::Values(
        std::vector<const char*>{"--hw"}, std::vector<const char*>{"--hw", "1.256"},
        std::vector<const char*>{"--hw", "65536"}, std::vector<const char*>{"--hw", "0x"},
        std::vector<const char*>{"--hw", "-1"}, std::vector<const char*>{"--start", "boot"},
        std::vector<const char*>{"--touch", "0"}, std::vector<const char*>{"--fault", "stall"},
        std::vector<const char*>{"--fault", "melt@3"},
        std::vector<const char*>{"--fault", "stall@0"},
        std::vector<const char*>{"--fault", "stall@block=40,chunk=0"},
        std::vector<const char*>{"--fault", "stall@block=1,chunk=70"},
        std::vector<const char*>{"--fault", "stall@block=1"},
        std::vector<const char*>{"--restart-delay", "-5"},
        std::vector<const char*>{"--leave-delay", "never"}, std::vector<const char*>{"--port", "0"},
        std::vector<const char*>{"--port", "16"}, std::vector<const char*>{"--module=3"},
        std::vector<const char*>{"--socket=/tmp/s"}, std::vector<const char*>{"--refuse-open"},
        std::vector<const char*>{"--fail-claim", "EBUSY"}, std::vector<const char*>{"--flash-out="},
        std::vector<const char*>{"--plug-at", ""}, std::vector<const char*>{"--plug-at", "soon"},
        std::vector<const char*>{"--plug-at", "-5"}, std::vector<const char*>{"--plug-at", "left"},
        std::vector<const char*>{"--plug-at", "left:"},
        std::vector<const char*>{"--pull-at", "left:0"},
        std::vector<const char*>{"--pull-at", "left:x"},
        std::vector<const char*>{"--pull-at", "left:1+"},
        std::vector<const char*>{"--pull-at", "left:1+-5"},
        std::vector<const char*>{"--pull-at", "left:1+2+3"},
        std::vector<const char*>{"--pull-at", "leaving:1"}, std::vector<const char*>{"--bus", "2"},
        std::vector<const char*>{"--drop-uevent", "add:1"},
        std::vector<const char*>{"kald12-update"}));

} // namespace
