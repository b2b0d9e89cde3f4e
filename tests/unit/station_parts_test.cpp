// The station's small parts: the Enter queue, the rows at a terminal and a unit's command line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/command_line.h"
#include "station/enter_queue.h"
#include "station/station_rows.h"
#include "station/unit_command.h"

namespace {

// next_for_enter only looks, while take_next_for_enter also removes. The slots queue up as 3, 1,
// 7; with 1 gone from the middle, the takes give 3, then 7, then nothing.
TEST(station_enter_queue, gives_each_enter_to_the_unit_that_waited_longest) {
    enter_queue queue;
    EXPECT_FALSE(next_for_enter(queue));
    start_waiting(queue, 3);
    start_waiting(queue, 1);
    start_waiting(queue, 3); // already waiting: keeps its place
    start_waiting(queue, 7);
    EXPECT_EQ(next_for_enter(queue), 3U);
    stop_waiting(queue, 1); // its unit ended
    EXPECT_EQ(take_next_for_enter(queue), 3U);
    EXPECT_EQ(take_next_for_enter(queue), 7U);
    EXPECT_FALSE(take_next_for_enter(queue));
    start_waiting(queue, 3); // waits again: behind everyone
    EXPECT_EQ(next_for_enter(queue), 3U);
}

TEST(station_enter_queue, holds_every_port_at_once) {
    enter_queue queue;
    // Two slots more than the queue can hold ask for a place. They are left out without pushing
    // out an earlier one, so the first MAX_STATION_PORTS slots come out in order and then the
    // queue is empty.
    for (std::size_t slot = 0; slot < MAX_STATION_PORTS + 2; ++slot) {
        start_waiting(queue, slot);
    }
    for (std::size_t slot = 0; slot < MAX_STATION_PORTS; ++slot) {
        EXPECT_EQ(take_next_for_enter(queue), slot);
    }
    EXPECT_FALSE(take_next_for_enter(queue));
}

std::string row(const row_facts& facts, std::size_t width) {
    row_text text{};
    // The row is formatted in a buffer local to this helper, so it is copied into a string before
    // the buffer goes away.
    return std::string(format_port_row(facts, 5, width, text));
}

TEST(station_rows, show_port_unit_phase_blocks_time_and_result) {
    // The bar has a character for each of the forty blocks: 17 filled and 23 dots. The last field
    // of the facts puts the ">" in front, as in the next row.
    EXPECT_EQ(row({"1-3", 4, "writing", 17, 42, {}, false}, 120),
              "  1-3   #4    writing           #################....................... "
              " 0:42");
    EXPECT_EQ(row({"1-3", 4, "waiting for Enter", 0, 3, "Enter starts the write", true}, 120),
              "> 1-3   #4    waiting for Enter ........................................ "
              " 0:03  Enter starts the write");
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. The port name has six characters in a
    // column of five, so it is kept whole and moves the rest of the row one place to the right.
    EXPECT_EQ(row({"1-10.4", 12, "done, take away", 40, 3725, "written", false}, 120),
              "  1-10.4 #12   done, take away   ######################################## "
              "1:02:05  written");
    // Unit number 0 leaves its column blank and a time of -1 leaves the time out, so the row ends
    // with its bar.
    EXPECT_EQ(row({"2-1", 0, "no module", 0, -1, {}, false}, 120),
              "  2-1         no module         ........................................");
}

TEST(station_rows, fit_a_narrow_terminal_with_a_bar_of_two_blocks_a_character) {
    // 17 blocks at two a character are eight full characters and a "+" for the odd block, then
    // eleven dots to fill the twenty.
    EXPECT_EQ(row({"1-3", 4, "writing", 17, 42, "x", false}, 80),
              "  1-3   #4    writing           ########+...........  0:42  x");
    // The columns up to the time take 58 of the 60 characters, which leaves no room for the
    // result.
    EXPECT_EQ(row({"1-3", 4, "failed, take away", 40, 42, "Error in data send command", false}, 60),
              "  1-3   #4    failed, take away ####################  0:42");
    // The row is cut after nine characters, one less than the width, even in the middle of the
    // unit number.
    EXPECT_EQ(row({"1-3", 4, "writing", 0, 0, {}, false}, 10), "  1-3   #");
}

TEST(station_rows, total_the_units_and_rate_them_per_hour) {
    row_text text{};
    // The rate shows as "-" after 30 seconds, although three units are already written.
    EXPECT_EQ(format_totals({3, 1, 0, 2}, 30LL * 1000, 120, text),
              "  written 3  failed 1  interrupted 0  running 2  - per hour")
        << "too soon to tell a rate";
    // Only the written units count for the rate: 12 in half an hour make 24 per hour, whatever
    // failed, was interrupted or still runs.
    EXPECT_EQ(format_totals({12, 1, 2, 3}, 30LL * 60 * 1000, 120, text),
              "  written 12  failed 1  interrupted 2  running 3  24 per hour");
    // One unit in 90 seconds: 3600 / 90 = 40.
    EXPECT_EQ(units_per_hour(1, 90LL * 1000), 40);
    EXPECT_EQ(std::string(format_rows_header(5, 120, text)),
              "  port  unit  phase             blocks                                   "
              " time  result");
}

TEST(station_rows, write_durations_in_minutes_then_hours) {
    duration_text text{};
    EXPECT_EQ(format_duration(0, text), "0:00");
    EXPECT_EQ(format_duration(59, text), "0:59");
    EXPECT_EQ(format_duration(61, text), "1:01");
    EXPECT_EQ(format_duration(3600, text), "1:00:00");
    // A negative duration is written as zero, not with a sign.
    EXPECT_EQ(format_duration(-5, text), "0:00");
}

std::vector<std::string> arguments(const command_options& options, std::uint16_t revision) {
    module_port port;
    EXPECT_TRUE(parse_port_name("1-3.2", port));
    unit_command command;
    make_unit_command("kald12-update", options, port, revision, 12, {2026, 12, 25, 8, 0, 5},
                      command);
    // The arguments are copied into strings while command still exists, so the list can be
    // returned after it is gone.
    std::vector<std::string> args(unit_arguments(command).begin(), unit_arguments(command).end());
    // The null pointer stands just after the counted arguments and is not part of the count, so
    // the array needs room for one more than count.
    EXPECT_EQ(command.args.at(command.count), nullptr) << "the list ends with a null pointer";
    return args;
}

TEST(station_unit_command, is_an_ordinary_run_of_its_port_with_the_unit_number_and_start) {
    command_options options;
    // Revision 0 stands for none known: no "hw" is passed on. An unset report and reboot check add
    // no arguments either.
    EXPECT_EQ(arguments(options, 0),
              (std::vector<std::string>{"kald12-update", "--port", "1-3.2", "--station-unit", "12",
                                        "--station-start", "2026-12-25T08:00:05Z"}));
    // A report name that begins with a dash still goes straight after --report as its value.
    options.report = "-line.json";
    options.check_reboot = true;
    EXPECT_EQ(arguments(options, 258),
              (std::vector<std::string>{
                  "kald12-update", "--port", "1-3.2", "--report", "-line.json", "--check-reboot",
                  "hw", "258", "--station-unit", "12", "--station-start", "2026-12-25T08:00:05Z"}));
}

TEST(station_unit_command, is_read_back_by_the_program_as_the_run_it_means) {
    command_options options;
    options.report = "line.json";
    module_port port;
    ASSERT_TRUE(parse_port_name("2-1", port));
    unit_command command;
    make_unit_command("kald12-update", options, port, 257, 3, {2026, 12, 25, 8, 0, 5}, command);
    // count leaves out the closing null pointer, just as argc does for main, so the list can be
    // parsed as it is.
    const command_options unit =
        parse_command_line(static_cast<int>(command.count), command.args.data());
    EXPECT_EQ(unit.action, command_action::update);
    EXPECT_TRUE(unit.port_given);
    EXPECT_EQ(unit.port.bus, 2);
    EXPECT_STREQ(unit.report, "line.json");
    EXPECT_EQ(unit.station_unit, 3);
    EXPECT_EQ(unit.station_start.year, 2026);
    EXPECT_EQ(unit.station_start.second, 5);
}

} // namespace
