// Each transport's own options, beside the shared ones: kald12-emu's kernel-interface failures
// and kald12-redir's sockets, each for the module it follows; and each refuses the other's.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redir_options.h"
#include "umockdev_options.h"

namespace {

using kald12_emu::parse_status;
using kald12_umockdev::usb_failure;

// Options apply to the module most recently begun. The first exists from the start, so
// --refuse-open goes to it; --module begins the second, which gets both failures; --second-module
// adds a third. Values may follow after a space or an equals sign, and both forms are used here.
TEST(umockdev_options, fail_the_module_they_follow) {
    kald12_umockdev::emulator_settings settings;
    const std::vector<const char*> args{
        "--refuse-open",   "--module", "--fail-claim", "busy", "--fail-set-configuration=gone",
        "--second-module", "--",       "prog"};
    const auto outcome = kald12_umockdev::parse_emulator_options(args, settings);
    ASSERT_EQ(outcome.status, parse_status::run) << outcome.error;
    // Must hold before the checks below index into the list.
    ASSERT_EQ(settings.modules.size(), 3U);
    EXPECT_TRUE(settings.modules[0].open_refused);
    // The claim failure given after --module must not reach back to the first module.
    EXPECT_EQ(settings.modules[0].claim_failure, usb_failure::none);
    EXPECT_FALSE(settings.modules[1].open_refused);
    EXPECT_EQ(settings.modules[1].claim_failure, usb_failure::busy);
    EXPECT_EQ(settings.modules[1].set_configuration_failure, usb_failure::gone);
    EXPECT_FALSE(settings.modules[2].open_refused); // the bystander is left as it comes
    EXPECT_EQ(settings.modules[2].claim_failure, usb_failure::none);
}

// Each bus has ports of its own: its modules take them from the highest down, module 1 the
// highest of its bus, and a bus of 15 ports fills up on its own.
TEST(umockdev_options, place_modules_on_their_buses) {
    kald12_umockdev::emulator_settings settings;
    const std::vector<const char*> args{"--bus", "2",        "--module", "--module", "--bus",
                                        "2",     "--module", "--bus=8",  "--",       "prog"};
    const auto outcome = kald12_umockdev::parse_emulator_options(args, settings);
    ASSERT_EQ(outcome.status, parse_status::run) << outcome.error;
    const auto& modules = settings.shared.modules;
    ASSERT_EQ(modules.size(), 4U);
    const std::vector<std::pair<int, int>> expected{{2, 2}, {1, 2}, {2, 1}, {8, 2}};
    for (std::size_t index = 0; index < modules.size(); ++index) {
        EXPECT_EQ(std::pair(modules[index].bus, modules[index].port), expected[index]) << index;
    }
}

TEST(umockdev_options, take_32_modules_on_several_buses) {
    kald12_umockdev::emulator_settings settings;
    std::vector<std::string> words;
    words.reserve(64); // the arguments point into these: they must not move
    for (int module = 1; module <= 32; ++module) {
        if (module > 1) {
            words.emplace_back("--module");
        }
        words.emplace_back("--bus=" + std::to_string(((module - 1) / 15) + 1));
    }
    std::vector<const char*> args;
    args.reserve(words.size() + 1);
    for (const std::string& word : words) {
        args.push_back(word.c_str());
    }
    const auto outcome = kald12_umockdev::parse_emulator_options(args, settings);
    ASSERT_EQ(outcome.status, parse_status::run) << outcome.error;
    EXPECT_EQ(settings.shared.modules.at(14).port, 1);
    EXPECT_EQ(settings.shared.modules.at(15).port, 15);
    EXPECT_EQ(settings.shared.modules.at(31).bus, 3);
    words.emplace_back("--module");
    args.push_back(words.back().c_str());
    EXPECT_EQ(kald12_umockdev::parse_emulator_options(args, settings).error,
              "at most 32 modules in all");
}

TEST(umockdev_options, drop_the_uevents_named) {
    kald12_umockdev::emulator_settings settings;
    const std::vector<const char*> args{"--drop-uevent", "add:2",         "--drop-uevent=remove:1",
                                        "--module",      "--drop-uevent", "add:1"};
    const auto outcome = kald12_umockdev::parse_emulator_options(args, settings);
    ASSERT_EQ(outcome.status, parse_status::run) << outcome.error;
    const auto& first = settings.modules.at(0);
    EXPECT_FALSE(kald12_umockdev::drops_uevent(first, true, 1));
    EXPECT_TRUE(kald12_umockdev::drops_uevent(first, true, 2));
    EXPECT_TRUE(kald12_umockdev::drops_uevent(first, false, 1));
    EXPECT_FALSE(kald12_umockdev::drops_uevent(first, false, 2));
    EXPECT_TRUE(kald12_umockdev::drops_uevent(settings.modules.at(1), true, 1));
    EXPECT_FALSE(kald12_umockdev::drops_uevent(settings.modules.at(1), false, 1));
}

TEST(umockdev_options, refuse_buses_and_uevents_that_do_not_exist) {
    for (const auto& args : std::vector<std::vector<const char*>>{{"--bus", "0"},
                                                                  {"--bus", "33"},
                                                                  {"--bus", "two"},
                                                                  {"--drop-uevent", "add"},
                                                                  {"--drop-uevent", "add:0"},
                                                                  {"--drop-uevent", "change:1"},
                                                                  {"--drop-uevent", "remove:-1"}}) {
        kald12_umockdev::emulator_settings settings;
        const auto outcome = kald12_umockdev::parse_emulator_options(args, settings);
        EXPECT_EQ(outcome.status, parse_status::error) << args[0] << " " << args[1];
        EXPECT_EQ(outcome.error,
                  std::string("option ") + args[0] + ": cannot use '" + args[1] + "'");
    }
}

TEST(umockdev_options, refuse_what_only_kald12_redir_knows) {
    kald12_umockdev::emulator_settings settings;
    const std::vector<const char*> args{"--socket", "/tmp/s", "--", "prog"};
    const auto outcome = kald12_umockdev::parse_emulator_options(args, settings);
    EXPECT_EQ(outcome.status, parse_status::error);
    // The message names the option alone, without the value that followed it.
    EXPECT_EQ(outcome.error, "unknown option --socket");
}

TEST(umockdev_options, help_has_the_shared_options_and_its_own) {
    const std::string help = kald12_umockdev::emulator_options_help();
    // The two leading spaces are part of the match, so a mention of the option after a single
    // space in running text would not satisfy it.
    EXPECT_NE(help.find("  --fault KIND@WHERE"), std::string::npos);
    EXPECT_NE(help.find("  --fail-claim busy|io|gone"), std::string::npos);
    EXPECT_EQ(help.find("--socket"), std::string::npos);
}

// The first socket comes before --module and the second after it, so each lands with its own
// module.
TEST(redir_options, give_each_module_its_socket) {
    kald12_redir::redir_settings settings;
    const std::vector<const char*> args{
        "--socket=/tmp/a", "--restart-delay", "7000",        "--module",
        "--socket",        "/tmp/b",          "--flash-out", "b.bin"};
    const auto outcome = kald12_redir::parse_redir_options(args, settings);
    ASSERT_EQ(outcome.status, parse_status::run) << outcome.error;
    // Sockets are kept beside the shared module settings, not inside them: entry 0 belongs to
    // modules[0], entry 1 to modules[1]. The two lists must stay in step.
    EXPECT_EQ(settings.sockets, (std::vector<std::string>{"/tmp/a", "/tmp/b"}));
    EXPECT_EQ(settings.shared.modules.at(0).restart_delay_ms, 7000);
    // 300 is the delay of a module that was given none: the 7000 set for the first module is not
    // inherited by the next.
    EXPECT_EQ(settings.shared.modules.at(1).restart_delay_ms, 300);
    EXPECT_EQ(settings.shared.modules.at(1).flash_out, "b.bin");
}

// A command line that must be turned down, with the complete message expected. The arguments point
// to string literals, so they stay valid for as long as the tests run.
struct refusal {
    std::string name;
    std::vector<const char*> args;
    std::string error;
};

class redir_refusals : public ::testing::TestWithParam<refusal> {};

// The message is compared whole, so any change of wording in the parser has to be made in the
// table as well.
TEST_P(redir_refusals, say_what_is_wrong_in_one_line) {
    kald12_redir::redir_settings settings;
    const auto outcome = kald12_redir::parse_redir_options(GetParam().args, settings);
    EXPECT_EQ(outcome.status, parse_status::error);
    EXPECT_EQ(outcome.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    cases, redir_refusals,
    ::testing::Values(refusal{"no_socket", {}, "module 1 needs --socket PATH"},
                      refusal{"no_second_socket",
                              {"--socket=/tmp/a", "--module"},
                              "module 2 needs --socket PATH"},
                      refusal{"bystander_without_socket",
                              {"--socket=/tmp/a", "--second-module"},
                              "module 2 needs --socket PATH"},
                      refusal{"bogus", {"--socket=/tmp/a", "--bogus"}, "unknown option --bogus"},
                      refusal{"a_program",
                              {"--socket=/tmp/a", "--", "prog"},
                              "the program runs in the virtual machine: nothing goes after --"}),
    [](const auto& info) { return info.param.name; });

// Every option of kald12-emu's own table acts at this host's kernel interface; kald12-redir
// refuses each with a line that says so, whatever follows it.
TEST(redir_options, refuse_every_option_of_kald12_emu_alone) {
    const std::string help = kald12_umockdev::emulator_options_help();
    const std::string shared = kald12_emu::help_text(kald12_emu::shared_options());
    int refused = 0;
    for (std::size_t at = help.find("\n  --"); at != std::string::npos;
         at = help.find("\n  --", at + 1)) {
        const std::string name = help.substr(at + 3, help.find_first_of(" \n", at + 3) - at - 3);
        if (shared.find("  " + name + " ") != std::string::npos ||
            shared.find("  " + name + "\n") != std::string::npos) {
            continue;
        }
        kald12_redir::redir_settings settings;
        const std::vector<const char*> args{"--socket=/tmp/a", name.c_str(), "2"};
        const auto outcome = kald12_redir::parse_redir_options(args, settings);
        EXPECT_EQ(outcome.status, parse_status::error) << name;
        EXPECT_EQ(outcome.error, name + " is kald12-emu's alone: in a virtual machine, its kernel "
                                        "and QEMU decide that");
        ++refused;
    }
    EXPECT_EQ(refused,
              5); // --refuse-open, --fail-set-configuration, --fail-claim, --bus, --drop-uevent
}

} // namespace
