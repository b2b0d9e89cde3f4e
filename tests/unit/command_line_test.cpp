/*
 * Feeds literal argument lists to the two readers of the command line and checks what each one
 * leaves behind. scan_command_line writes to the global hw_revision, which outlives a test, so its
 * tests set that variable before they call it. parse_command_line returns a command_options
 * instead, and its tests reach it through parsed(), which puts the program's name in front. Tables
 * of rows cover which action or refusal a command line gets; the plain tests after them cover the
 * values kept with it, such as ports, revisions, units and the report name. The last test turns
 * port names into module_port values and back, which the port checks before it rely on.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/command_line.h"
#include "update/program_device.h"
#include "usb/port_name.h"

namespace {

struct scan_case {
    std::vector<const char*> argv; // argv[0] included
    // Has the 16 bits of the stored revision, so a row states the value after truncation: -1 is
    // expected as 0xFFFF.
    std::uint16_t expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of scan_case; without it a failure would show the struct as raw bytes. The quotes make empty and
// blank arguments visible: the row with an empty number ends in "hw" "".
void PrintTo(const scan_case& c, std::ostream* out) {
    for (const char* arg : c.argv) {
        *out << '"' << arg << "\" ";
    }
}

class command_line_scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(command_line_scan, stores_the_low_16_bits_of_the_last_number_after_hw) {
    // The revision is a global that the row before may have set, and many rows expect 0. Such a
    // row cannot tell a stored 0 from nothing stored; the test without hw, further down, starts
    // from another value for that reason.
    hw_revision = 0;
    // GetParam() is const; the copy is not, so data() gives a const char** as main would have it.
    auto argv = GetParam().argv;
    // Unlike main's argv, this array has no null pointer after its last entry, so the count is the
    // only bound the scan has. The rows that end in hw depend on it: the keyword is there, but no
    // number may be read after it.
    scan_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(hw_revision, GetParam().expected);
}

// The rows around the int limits tell clamping from wrapping. 2147483648 clamps to 0x7FFFFFFF,
// whose low 16 bits are 0xFFFF, where wrapping would give 0x80000000 and so 0. On the other side
// -2147483649 clamps to 0x80000000 and gives 0, where wrapping would give 0xFFFF. In "hw hw 258"
// the second hw reads as the number 0 and then acts as a keyword itself, so 258 is what remains.
// "0x102" gives 0 because the decimal number ends at the x.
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

// Starts from a revision other than 0, so that a scan which cleared the variable on finding no hw
// would fail here.
TEST(command_line_scan_without_hw, leaves_the_revision_as_it_was) {
    hw_revision = 0x0102;
    std::vector<const char*> argv{"kald12-update", "--help", "258"};
    scan_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(hw_revision, 0x0102);
}

} // namespace

namespace {

// The options: what each command line asks for.
struct options_case {
    std::vector<const char*> argv; // after the program's name
    command_action action;
    // Stays null in rows that expect another action; the test then checks the action alone.
    const char* refused = nullptr; // usage_error: the argument named
};

// Needed beside the overload for scan_case, since GoogleTest picks the printer by the type of the
// row.
void PrintTo(const options_case& c, std::ostream* out) {
    for (const char* arg : c.argv) {
        *out << '"' << arg << "\" ";
    }
}

class command_line_options : public ::testing::TestWithParam<options_case> {};

// Takes the list by value, so the insertion changes only this copy. The array of pointers is gone
// when the call returns, while the strings it pointed to belong to the caller; the options may
// therefore refer to the strings afterwards, but not to the array.
command_options parsed(std::vector<const char*> args) {
    args.insert(args.begin(), "kald12-update");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST_P(command_line_options, ask_for_their_action) {
    const auto& c = GetParam();
    const command_options options = parsed(c.argv);
    EXPECT_EQ(options.action, c.action);
    // A refusal has to name the argument at fault and also give a reason. The wording of the
    // reason is left open: only its presence is checked.
    if (c.refused != nullptr) {
        ASSERT_NE(options.argument, nullptr);
        EXPECT_STREQ(options.argument, c.refused);
        EXPECT_NE(options.problem, nullptr);
    }
}

using enum command_action;
// The order of the words does not decide between actions: a refused argument beats help, help
// beats version, and version beats the update, so "--help -x" and "-x --help" are both refused for
// -x. When a value stands apart, the option is what gets named ("--port" for "--port 1"); when it
// is joined by '=', the whole argument is. Bus and port numbers run from 1 to 255 without leading
// zeros, and a path of eight ports, as in 1-1.2.3.4.5.6.7.8, is too long.
INSTANTIATE_TEST_SUITE_P(
    cases, command_line_options,
    ::testing::Values(
        options_case{{}, update}, options_case{{"hw", "257"}, update},
        options_case{{"x", "258", "HW"}, update}, // words without a dash, as before
        options_case{{"hw", "-1"}, update},       // the word after hw is its number
        options_case{{"hw", "-x"}, update}, options_case{{"hw", "hw", "-5"}, update},
        // ... and still the option it is: an empty number in "hw $REV --help" loses nothing
        options_case{{"hw", "--help"}, help}, options_case{{"hw", "-V"}, version},
        options_case{{"hw", "--list"}, list},
        options_case{{"hw", "--bogus"}, usage_error, "--bogus"},
        options_case{{"hw", "--port", "1"}, usage_error, "--port"}, options_case{{"--help"}, help},
        options_case{{"-h"}, help}, options_case{{"--version"}, version},
        options_case{{"-V"}, version}, options_case{{"--list"}, list},
        options_case{{"--version", "--help"}, help}, options_case{{"--list", "--version"}, version},
        options_case{{"--check-reboot"}, update}, options_case{{"--port", "1-2"}, update},
        options_case{{"--port=3-1.4.2"}, update}, options_case{{"--report", "log.json"}, update},
        options_case{{"--report=-x"}, update},
        options_case{{"--report", "--help"}, update}, // a value may begin with a dash
        options_case{{"--bogus"}, usage_error, "--bogus"},
        options_case{{"-x", "--help"}, usage_error, "-x"}, // refused before any help
        options_case{{"--help", "-x"}, usage_error, "-x"}, options_case{{"-"}, usage_error, "-"},
        options_case{{"--"}, usage_error, "--"}, options_case{{"-hV"}, usage_error, "-hV"},
        options_case{{"--HELP"}, usage_error, "--HELP"},
        options_case{{"--help=yes"}, usage_error, "--help=yes"},
        options_case{{"--list=1"}, usage_error, "--list=1"},
        options_case{{"-h=1"}, usage_error, "-h=1"}, // short options take no '='
        options_case{{"--port"}, usage_error, "--port"},
        options_case{{"--report"}, usage_error, "--report"},
        options_case{{"--report="}, usage_error, "--report="},
        options_case{{"--port", "1"}, usage_error, "--port"},
        options_case{{"--port=1-"}, usage_error, "--port=1-"},
        options_case{{"--port=0-1"}, usage_error, "--port=0-1"},
        options_case{{"--port=1-0"}, usage_error, "--port=1-0"},
        options_case{{"--port=1-02"}, usage_error, "--port=1-02"},
        options_case{{"--port=1-256"}, usage_error, "--port=1-256"},
        options_case{{"--port=256-1"}, usage_error, "--port=256-1"},
        options_case{{"--port=1-2..3"}, usage_error, "--port=1-2..3"},
        options_case{{"--port=1-2.3."}, usage_error, "--port=1-2.3."},
        options_case{{"--port=1-+2"}, usage_error, "--port=1-+2"},
        options_case{{"--port=1-1.2.3.4.5.6.7.8"}, usage_error, "--port=1-1.2.3.4.5.6.7.8"},
        options_case{{"--port", "hw"}, usage_error, "--port"}));

// A plain TEST may share the name of the parameterised suite, because GoogleTest registers the
// table rows under their prefix, as cases/command_line_options and station/command_line_options.
TEST(command_line_options, keep_the_port_the_report_and_the_reboot_check) {
    const command_options options =
        parsed({"hw", "258", "--port", "3-1.4.2", "--report=/tmp/r.json", "--check-reboot"});
    EXPECT_EQ(options.action, command_action::update);
    ASSERT_TRUE(options.port_given);
    EXPECT_EQ(options.port.bus, 3);
    // The depth counts the ports after the dash and leaves the bus out: 3-1.4.2 is bus 3 with the
    // three ports 1, 4 and 2.
    EXPECT_EQ(options.port.depth, 3);
    EXPECT_EQ(options.port.ports[0], 1);
    EXPECT_EQ(options.port.ports[1], 4);
    EXPECT_EQ(options.port.ports[2], 2);
    EXPECT_STREQ(options.report, "/tmp/r.json");
    EXPECT_TRUE(options.check_reboot);
    // An option right after hw is also the word in the place of hw's number. Both spellings are
    // tried, since with the separate one the option must still take the following word as its
    // value.
    for (const auto& argv : std::vector<std::vector<const char*>>{
             {"hw", "--port", "3-1", "--report", "r"}, {"hw", "--port=3-1", "hw", "--report=r"}}) {
        const command_options after_hw = parsed(argv);
        EXPECT_TRUE(after_hw.port_given) << "the port after hw is kept";
        EXPECT_EQ(after_hw.port.bus, 3);
        EXPECT_STREQ(after_hw.report, "r") << "and so is the report after it";
    }
    EXPECT_FALSE(parsed({}).port_given);
    // Null, not an empty string, stands for no report; an empty name cannot be given, as the table
    // refuses "--report=".
    EXPECT_EQ(parsed({}).report, nullptr);
    EXPECT_FALSE(parsed({}).check_reboot);
}

// The station's command lines: what fits with --station, what does not, and the options that only
// the station takes.
INSTANTIATE_TEST_SUITE_P(
    station, command_line_options,
    ::testing::Values(
        options_case{{"--station"}, station}, options_case{{"--station", "--units", "4"}, station},
        options_case{{"--station", "--check-reboot", "--report", "line.json"}, station},
        options_case{{"--port", "1-1", "--station", "--port=1-2=258"}, station},
        options_case{{"--station", "hw", "257"}, station},
        options_case{{"--station", "--help"}, help}, options_case{{"-V", "--station"}, version},
        options_case{{"--station", "--list"}, usage_error, "--list"},
        options_case{{"--list", "--units", "2"}, usage_error, "--units"},
        options_case{{"--units", "2"}, usage_error, "--units"},
        options_case{{"--station", "--units", "0"}, usage_error, "--units"},
        options_case{{"--station", "--units", "1000001"}, usage_error, "--units"},
        options_case{{"--station", "--units=04"}, usage_error, "--units=04"},
        options_case{{"--station", "--units", "-1"}, usage_error, "--units"},
        options_case{{"--station", "--port", "1-1", "--port", "1-1=257"}, usage_error, "--port"},
        options_case{{"--station", "--port=1-1=259"}, usage_error, "--port=1-1=259"},
        options_case{{"--station", "--port=1-1=0257"}, usage_error, "--port=1-1=0257"},
        options_case{{"--station", "--port=1-1="}, usage_error, "--port=1-1="},
        options_case{{"--station", "--port=1-1=257x"}, usage_error, "--port=1-1=257x"},
        options_case{{"--port=1-1=257"}, usage_error, "--port=1-1=257"},
        options_case{{"--station", "hw", "259"}, usage_error, "259"},
        options_case{{"--station", "hw", "0x101"}, usage_error, "0x101"},
        options_case{{"--station", "hw"}, usage_error, "hw"},
        options_case{{"--station", "hw", "--port", "1-1"}, usage_error, "--port"},
        options_case{{"--station", "hw", "257", "--port=1-1=258"}, usage_error, "--port=1-1=258"},
        options_case{{"--station", "--station-unit", "3"}, usage_error, "--station-unit"},
        options_case{{"--port", "1-1", "--station-unit", "3"}, usage_error, "--station-unit"},
        options_case{{"--station-unit", "3", "--station-start", "2026-12-25T08:00:00Z"},
                     usage_error,
                     "--station-unit"},
        options_case{
            {"--port", "1-1", "--station-unit", "3", "--station-start", "2026-13-25T08:00:00Z"},
            usage_error,
            "--station-start"},
        options_case{
            {"--port", "1-1", "--station-unit", "3", "--station-start", "2026-12-25 08:00:00Z"},
            usage_error,
            "--station-start"},
        options_case{
            {"--port", "1-1", "--station-unit", "3", "--station-start", "2026-12-25T08:00:00Z"},
            update}));

// Within --port=3-1.4=258 the first '=' ends the option's name and the second one starts the
// revision, so the port is 3-1.4 and the revision 258.
TEST(command_line_station, keeps_its_ports_with_their_revisions_and_its_units) {
    const command_options options =
        parsed({"--station", "--units=12", "--port", "1-1", "--port=3-1.4=258", "--report", "r"});
    EXPECT_EQ(options.action, command_action::station);
    EXPECT_EQ(options.units, 12);
    ASSERT_EQ(options.station_port_count, 2U);
    EXPECT_STREQ(name_of_port(options.station_ports[0].port).data(), "1-1");
    // A port given without a revision of its own keeps 0; the revision that hw gives is held
    // apart, in station_revision, and is not copied to a port here.
    EXPECT_EQ(options.station_ports[0].revision, 0);
    EXPECT_STREQ(name_of_port(options.station_ports[1].port).data(), "3-1.4");
    EXPECT_EQ(options.station_ports[1].revision, 258);
    EXPECT_STREQ(options.report, "r");
    EXPECT_EQ(parsed({"--station", "hw", "258"}).station_revision, 258);
    // 0 is free to mean no limit because "--units 0" is refused in the station's table.
    EXPECT_EQ(parsed({"--station"}).units, 0) << "until told to stop";
}

TEST(command_line_station, serves_at_most_32_ports) {
    std::vector<std::string> names;
    std::vector<const char*> args{"--station"};
    // Every name must differ, since a station refuses a port given twice and the test would then
    // stop for the wrong reason. The sum gives 1-2, 1-1, 2-2, 2-1 and so on: port 32 becomes 16-1
    // and port 33 becomes 17-2.
    for (int port = 1; port <= 33; ++port) {
        names.push_back("--port=" + std::to_string((port + 1) / 2) + "-" +
                        std::to_string(port % 2 + 1));
    }
    // The pointers are taken only once all names are in place: a push_back that makes the vector
    // grow moves its strings, and a c_str() taken earlier could then dangle.
    for (std::size_t index = 0; index < 32; ++index) {
        args.push_back(names[index].c_str());
    }
    EXPECT_EQ(parsed(args).action, command_action::station);
    EXPECT_EQ(parsed(args).station_port_count, 32U);
    // The 33rd port is valid in itself, so only the limit can refuse it, and the refusal must name
    // this port and not an earlier one.
    args.push_back(names[32].c_str());
    const command_options refused = parsed(args);
    EXPECT_EQ(refused.action, command_action::usage_error);
    EXPECT_STREQ(refused.argument, names[32].c_str());
}

// Elsewhere a repeated --port keeps its meaning: the last one wins.
TEST(command_line_station, a_single_run_takes_the_last_port) {
    const command_options options = parsed({"--port", "1-1", "--port", "1-2"});
    EXPECT_EQ(options.action, command_action::update);
    EXPECT_STREQ(name_of_port(options.port).data(), "1-2");
}

// A revision after the port belongs to the station: a single run refuses it, also where it comes
// after more --port options than a station keeps.
TEST(command_line_station, a_single_run_refuses_a_revision_after_any_port) {
    // Forty equal ports are fine in a single run, so in the loop only the replaced entry can be
    // the cause of a refusal.
    std::vector<const char*> args(40, "--port=1-1");
    // The first place, the first one beyond the 32 ports a station keeps, and the last.
    for (const std::size_t at : {std::size_t{0}, std::size_t{32}, std::size_t{39}}) {
        std::vector<const char*> with_revision = args;
        with_revision[at] = "--port=1-2=258";
        const command_options refused = parsed(with_revision);
        EXPECT_EQ(refused.action, command_action::usage_error) << "--port " << at + 1;
        // Compares the pointers, not the text: the refusal must hand back the very argument it was
        // given.
        EXPECT_EQ(refused.argument, with_revision[at]) << "--port " << at + 1;
    }
    // Without a revision the same forty ports are accepted, which shows that the limit of 32 does
    // not bind a single run.
    EXPECT_EQ(parsed(args).action, command_action::update);
}

// Comparing the text works because a port has just one spelling: leading zeros are refused, so
// 1-02 cannot be read and come back as 1-2. The name made of 255s takes the highest bus and port
// numbers at the full depth of seven, and so is the longest one to be written.
TEST(port_names, are_written_as_sysfs_writes_them_and_read_back) {
    for (const char* name : {"1-1", "3-1.4.2", "255-255.255.255.255.255.255.255", "12-7"}) {
        module_port port;
        ASSERT_TRUE(parse_port_name(name, port)) << name;
        EXPECT_STREQ(name_of_port(port).data(), name);
    }
    // A port that was never filled in still gets a printable name, and that name is not one in the
    // form of a bus and its ports.
    EXPECT_STREQ(name_of_port(module_port{}).data(), "unknown");
}

} // namespace
