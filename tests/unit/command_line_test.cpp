#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/command_line.h"
#include "update/program_device.h"

namespace {

struct scan_case {
    std::vector<const char*> argv; // argv[0] included
    std::uint16_t expected;
};

void PrintTo(const scan_case& c, std::ostream* out) {
    for (const char* arg : c.argv) {
        *out << '"' << arg << "\" ";
    }
}

class command_line_scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(command_line_scan, stores_the_low_16_bits_of_the_last_number_after_hw) {
    hw_revision = 0;
    auto argv = GetParam().argv;
    scan_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(hw_revision, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, command_line_scan,
    ::testing::Values(
        scan_case{{"kald12-update"}, 0}, scan_case{{"kald12-update", "x", "258"}, 0},
        scan_case{{"kald12-update", "hw", "257"}, 0x0101},
        scan_case{{"kald12-update", "hw"}, 0},         // nothing after the keyword
        scan_case{{"kald12-update", "HW", "258"}, 0},  // case matters
        scan_case{{"kald12-update", "hwx", "258"}, 0}, // the whole argument must match
        scan_case{{"kald12-update", "h", "258"}, 0},   //
        scan_case{{"hw", "258"}, 0},                   // the program's name is not looked at
        scan_case{{"kald12-update", "hw", "258", "hw", "257"}, 0x0101}, // the last one wins
        scan_case{{"kald12-update", "hw", "hw", "258"}, 0x0102}, // the number is a keyword too
        scan_case{{"kald12-update", "hw", "258", "hw"}, 0x0102}, // a trailing hw changes nothing
        scan_case{{"kald12-update", "hw", "258abc"}, 0x0102},
        scan_case{{"kald12-update", "hw", "abc"}, 0}, scan_case{{"kald12-update", "hw", ""}, 0},
        scan_case{{"kald12-update", "hw", "0x102"}, 0}, // no hexadecimal form
        scan_case{{"kald12-update", "hw", " \t+258"}, 0x0102},
        scan_case{{"kald12-update", "hw", "-1"}, 0xFFFF},
        scan_case{{"kald12-update", "hw", "65794"}, 0x0102}, // low 16 bits of 0x10102
        scan_case{{"kald12-update", "hw", "2147483647"}, 0xFFFF},
        scan_case{{"kald12-update", "hw", "2147483648"}, 0xFFFF}, // clamps to the upper limit
        scan_case{{"kald12-update", "hw", "99999999999999999999999"}, 0xFFFF},
        scan_case{{"kald12-update", "hw", "-2147483648"}, 0},
        scan_case{{"kald12-update", "hw", "-2147483649"}, 0}, // clamps to the lower limit
        scan_case{{"kald12-update", "hw", "-99999999999999999999999"}, 0}));

TEST(command_line_scan_without_hw, leaves_the_revision_as_it_was) {
    hw_revision = 0x0102;
    std::vector<const char*> argv{"kald12-update", "--help", "258"};
    scan_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(hw_revision, 0x0102);
}

} // namespace
