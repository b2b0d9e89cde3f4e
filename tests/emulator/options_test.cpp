#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_options.h"

namespace {

using kald12_emu::parse_options;
using kald12_emu::parse_status;
using kald12_model::fault_kind;

kald12_emu::parse_result parse(std::vector<const char*> args) {
    return parse_options(args);
}

TEST(emulator_options, default_to_a_typical_operative_module_of_revision_1_1) {
    const auto result = parse({"--", "kald12-update"});
    ASSERT_EQ(result.status, parse_status::run);
    const auto& s = result.settings;
    EXPECT_EQ(s.module.start_mode, kald12_model::module_mode::operative);
    EXPECT_EQ(s.module.app_frm, 0x0103);
    EXPECT_EQ(s.module.app_hw, 0x0101);
    EXPECT_EQ(s.module.loader_frm, 0xFF00);
    EXPECT_EQ(s.module.loader_io, 0x0100);
    EXPECT_EQ(s.module.touch_from_reset, 1);
    EXPECT_TRUE(s.module.faults.empty());
    EXPECT_EQ(s.restart_delay_ms, 300);
    EXPECT_FALSE(s.never_returns);
    EXPECT_EQ(s.program, (std::vector<std::string>{"kald12-update"}));
}

struct word_case {
    const char* text;
    std::uint16_t expected;
};

class version_words : public ::testing::TestWithParam<word_case> {};

TEST_P(version_words, are_read_in_decimal_hexadecimal_or_major_minor) {
    const auto result = parse({"--frm", GetParam().text});
    ASSERT_EQ(result.status, parse_status::run) << result.error;
    EXPECT_EQ(result.settings.module.app_frm, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, version_words,
                         ::testing::Values(word_case{"258", 0x0102}, word_case{"0x0102", 0x0102},
                                           word_case{"0XFEFF", 0xFEFF}, word_case{"1.2", 0x0102},
                                           word_case{"255.0", 0xFF00}, word_case{"0", 0},
                                           word_case{"65535", 0xFFFF}));

TEST(emulator_options, loader_hw_follows_hw_unless_given) {
    EXPECT_EQ(parse({"--hw", "1.2"}).settings.module.loader_hw, 0x0102);
    EXPECT_EQ(parse({"--loader-hw=1.1", "--hw", "1.2"}).settings.module.loader_hw, 0x0101);
    EXPECT_EQ(parse({"--hw", "1.2", "--loader-hw", "0"}).settings.module.loader_hw, 0);
}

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
    ASSERT_EQ(result.settings.module.faults.size(), 1U);
    const auto& fault = result.settings.module.faults.front();
    EXPECT_EQ(fault.kind, GetParam().kind);
    EXPECT_EQ(fault.exchange, GetParam().exchange);
    EXPECT_EQ(fault.block, GetParam().block);
    EXPECT_EQ(fault.chunk, GetParam().chunk);
    EXPECT_EQ(kald12_emu::describe_fault(fault), GetParam().text);
}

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

TEST(emulator_options, take_several_faults_in_order) {
    const auto result = parse({"--fault", "stall@5", "--fault=timeout@block=1,chunk=2"});
    ASSERT_EQ(result.settings.module.faults.size(), 2U);
    EXPECT_EQ(result.settings.module.faults[0].kind, fault_kind::stall);
    EXPECT_EQ(result.settings.module.faults[1].kind, fault_kind::no_answer);
}

TEST(emulator_options, read_the_bus_and_the_results) {
    const auto result = parse({"--start",
                               "loader",
                               "--touch",
                               "2",
                               "--restart-delay",
                               "4000",
                               "--second-module",
                               "--refuse-open",
                               "--fail-claim",
                               "busy",
                               "--fail-set-configuration=gone",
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
    const auto& s = result.settings;
    EXPECT_EQ(s.module.start_mode, kald12_model::module_mode::loader);
    EXPECT_EQ(s.module.touch_from_reset, 2);
    EXPECT_EQ(s.restart_delay_ms, 4000);
    EXPECT_TRUE(s.second_module);
    EXPECT_TRUE(s.open_refused);
    EXPECT_EQ(s.claim_failure, kald12_emu::usb_failure::busy);
    EXPECT_EQ(s.set_configuration_failure, kald12_emu::usb_failure::gone);
    EXPECT_EQ(s.flash_out, "flash.bin");
    EXPECT_EQ(s.flash_in, "old.bin");
    EXPECT_EQ(s.request_log, "requests.log");
    EXPECT_EQ(s.message_log, "emu.log");
    EXPECT_TRUE(s.verbose);
    // Everything after the first "--" belongs to the program, options and all.
    EXPECT_EQ(s.program, (std::vector<std::string>{"prog", "--hw", "--", "x"}));
}

TEST(emulator_options, read_touch_and_restart_words) {
    EXPECT_EQ(parse({"--touch", "never"}).settings.module.touch_from_reset, 0);
    EXPECT_EQ(parse({"--touch", "always"}).settings.module.touch_from_reset, 1);
    EXPECT_TRUE(parse({"--restart-delay", "never"}).settings.never_returns);
    EXPECT_EQ(parse({"--leave-delay", "5600"}).settings.module.leave_delay_ms, 5600);
    EXPECT_EQ(parse({}).settings.module.leave_delay_ms, 0);
}

TEST(emulator_options, leave_unknown_long_options_to_the_transport) {
    const auto result = parse({"--socket=/tmp/s", "--hw", "258", "--quiet"});
    ASSERT_EQ(result.status, parse_status::run);
    EXPECT_EQ(result.unknown, (std::vector<std::string>{"--socket=/tmp/s", "--quiet"}));
    EXPECT_EQ(result.settings.module.app_hw, 258);
}

TEST(emulator_options, answer_help_before_anything_else) {
    EXPECT_EQ(parse({"--hw", "258", "--help", "--hw", "bad"}).status, parse_status::help);
    EXPECT_EQ(parse({"-h"}).status, parse_status::help);
    EXPECT_NE(kald12_emu::options_help().find("--fault KIND@WHERE"), std::string_view::npos);
}

class refused_arguments : public ::testing::TestWithParam<std::vector<const char*>> {};

TEST_P(refused_arguments, give_one_line_naming_the_option) {
    const auto result = parse(GetParam());
    EXPECT_EQ(result.status, parse_status::error);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    const std::string_view first = GetParam().front();
    if (first.starts_with("--")) {
        const std::string_view name = first.substr(0, first.find('='));
        EXPECT_NE(result.error.find(name), std::string::npos) << result.error;
    }
}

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
        std::vector<const char*>{"--leave-delay", "never"},
        std::vector<const char*>{"--fail-claim", "EBUSY"}, std::vector<const char*>{"--flash-out="},
        std::vector<const char*>{"kald12-update"}));

} // namespace
