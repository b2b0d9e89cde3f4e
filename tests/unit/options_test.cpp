// The program's options as a whole run sees them: what each prints, where, with which status,
// and what it does or leaves undone on the bus.
#include <algorithm>

#include <gtest/gtest.h>
#include <libusb.h>

#include "firmware/firmware_images.h"
#include "main/driver.h"
#include "main/run_record.h"
#include "platform/said_lines.h"
#include "test_names.h"
#include "transfer_positions.h"
#include "updater_fixture.h"

namespace {

using testing_support::bus_with;
using testing_support::loader_module;
using testing_support::operative_module;
using testing_support::stars;

// Compared with the whole of standard error, so the line end is part of it and a second copy of
// the warning would fail the test.
const std::string STAND_IN_WARNING = "kald12-update: this build carries stand-in images, not "
                                     "real firmware: for trying and testing only\n";

// The tests below drive complete runs from the command line and read the results from the fake
// bus: its console, its errors, its log of calls and the report files.
class options : public testing_support::whole_run_test {};

// Moves a device to a place of its own on the bus. The bus and the chain of ports make the port
// name, and the address is what the console shows in brackets: bus 1, ports {1, 4, 2} and address
// 8 read "1-1.4.2 KALD12 (1:8)". The port name lasts over a reset, while the address does not.
fake_usb::plugged_device at_port(fake_usb::plugged_device device, std::uint8_t bus,
                                 std::vector<std::uint8_t> ports, std::uint8_t address) {
    device.bus = bus;
    device.ports = std::move(ports);
    device.address = address;
    return device;
}

// Counts entries equal to the whole text, not those that begin with it, so "open 1:5" does not
// also count an open of a two-digit address.
long count_of(const std::vector<std::string>& calls, const std::string& call) {
    return std::ranges::count(calls, call);
}

// Options that describe the program, or refuse the command line, touch no USB at all.
struct no_usb_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Just whether there was output at all. The exact text of --version has a test of its own
    // further down.
    bool output_expected; // on standard output
    std::string errors;   // standard error, exactly
};

void PrintTo(const no_usb_case& c, std::ostream* out) {
    *out << c.name;
}

class without_usb : public options, public ::testing::WithParamInterface<no_usb_case> {};

// A module is plugged in for each case, so the empty USB log shows that the program left it alone
// and not that there was nothing to find.
TEST_P(without_usb, prints_its_text_and_never_starts_libusb) {
    const auto& c = GetParam();
    EXPECT_EQ(run_program(bus_with({operative_module()}), c.args), c.status);
    // Taking the front of the list is sound here, because GoogleTest evaluates the streamed
    // message only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(fake_usb::usb_calls().empty()) << fake_usb::usb_calls().front();
    EXPECT_EQ(!fake_usb::console().empty(), c.output_expected) << fake_usb::console();
    EXPECT_EQ(fake_usb::errors(), c.errors);
    EXPECT_TRUE(fake_usb::module(0).log.empty());
}

const std::string SYNOPSIS_LINE = "usage: kald12-update [--port BUS-PORT[.PORT...]] [--report "
                                  "FILE] [--check-reboot] [hw NUMBER] (see --help)\n";

// Two rows fix how options combine. Help wins over an hw number given with it, but an unknown
// option ahead of --help still makes the line an error. Each refusal names the word that was wrong
// as it was typed, "--port=1-2.x" included, then gives the synopsis on the same line.
INSTANTIATE_TEST_SUITE_P(
    cases, without_usb,
    ::testing::Values(no_usb_case{"help", {"--help"}, EXIT_WRITTEN, true, ""},
                      no_usb_case{"short_help", {"-h", "hw", "257"}, EXIT_WRITTEN, true, ""},
                      no_usb_case{"version", {"--version"}, EXIT_WRITTEN, true, ""},
                      no_usb_case{"short_version", {"-V"}, EXIT_WRITTEN, true, ""},
                      no_usb_case{"unknown_option",
                                  {"--bogus"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: --bogus: unknown option; " + SYNOPSIS_LINE},
                      no_usb_case{"unknown_before_help",
                                  {"hw", "257", "-x", "--help"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: -x: unknown option; " + SYNOPSIS_LINE},
                      no_usb_case{"malformed_port",
                                  {"--port=1-2.x"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: --port=1-2.x: not a port (BUS-PORT[.PORT...]); " +
                                      SYNOPSIS_LINE},
                      no_usb_case{"missing_report_file",
                                  {"--report"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: --report: needs a value; " + SYNOPSIS_LINE},
                      no_usb_case{"station_with_list",
                                  {"--station", "--list"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: --list: not with --station; " + SYNOPSIS_LINE},
                      no_usb_case{"units_without_station",
                                  {"--units", "3"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: --units: only with --station; " + SYNOPSIS_LINE},
                      // The station runs where main.cpp starts it with the system's processes;
                      // a program without them (Windows, for now) refuses it.
                      no_usb_case{"station_where_none_runs",
                                  {"--station"},
                                  EXIT_USAGE,
                                  false,
                                  "kald12-update: --station is not available on this system yet: "
                                  "run one copy per port (see the README)\n"}),
    testing_support::case_name{});

TEST_F(options, version_names_the_program_libusb_and_each_image_with_its_digest) {
    run_program(bus_with({}), {"--version"});
    std::string expected = "kald12-update " KALD12_PROGRAM_VERSION "\nlibusb 1.0.26.11724\n";
    for (const image_identity& image : image_identities) {
        // The low byte of the revision is the number after the point: 0x0102 & 0xFF is 2, which
        // gives "hw 1.2". The 1 before the point is fixed text, so an image of another major
        // revision would need this line changed.
        expected += "image for hw 1." + std::to_string(image.hw_revision & 0xFF) +
                    ": 163840 bytes, SHA-256 " + image.sha256 +
                    (image.stand_in ? " (stand-in, not real firmware)" : "") + "\n";
    }
    EXPECT_EQ(fake_usb::console(), expected);
}

// The warning depends on the build, so both expectations ask carries_stand_in_images() and the
// test passes with either set of images.
TEST_F(options, an_update_of_a_stand_in_build_warns_once_on_standard_error) {
    EXPECT_EQ(run_program(bus_with({loader_module()}), {"hw", "257"}), EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::errors(), carries_stand_in_images() ? STAND_IN_WARNING : "");
    EXPECT_EQ(fake_usb::calls().front().rfind("error ", 0) == 0, carries_stand_in_images())
        << "the warning comes before anything else";
}

// The devices are plugged in out of order, so the sorted output cannot come from the order of the
// bus. Expected is the bus first, then port by port, with a hub's own port before the ports behind
// it: 1-3 before 1-3.1.
TEST_F(options, list_shows_every_module_by_port_in_order_and_opens_none) {
    // Differs from a module in its product number alone, and sits at 1-2, between ports that are
    // listed, so a filter that let it through would show as an extra line.
    auto other = at_port(operative_module(), 1, {2}, 9);
    other.product = 0x3102; // not a module
    const auto script = bus_with(
        {at_port(operative_module(), 2, {1}, 4), at_port(loader_module(), 1, {3, 1}, 7), other,
         at_port(operative_module(), 1, {3}, 5), at_port(operative_module(), 1, {1, 4, 2}, 8)});
    EXPECT_EQ(run_program(script, {"--list"}), EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::console(), "1-1.4.2 KALD12 (1:8)\n"
                                   "1-3 KALD12 (1:5)\n"
                                   "1-3.1 KALD12 (1:7)\n"
                                   "2-1 KALD12 (2:4)\n");
    // Listing has to work while another copy is updating a module, so no device may be opened for
    // it; the names come from the bus alone.
    for (const auto& call : fake_usb::usb_calls()) {
        EXPECT_FALSE(call.starts_with("open ")) << call;
    }
    EXPECT_TRUE(fake_usb::transfers().empty());
    EXPECT_EQ(fake_usb::usb_calls().back(), "exit");
}

// An empty list is still a good answer, so the status is that of success. An update that finds no
// module ends with EXIT_NOT_WRITTEN instead.
TEST_F(options, list_says_so_when_no_module_is_attached) {
    EXPECT_EQ(run_program(bus_with({}), {"--list"}), EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::console(), "No connected device\n");
}

// The wanted module stands between two others and has another revision, so serving the first
// listed, or writing the image of a neighbour, would both show.
TEST_F(options, port_serves_only_the_module_there) {
    auto script = bus_with({at_port(operative_module(), 1, {1}, 5),
                            at_port(operative_module(HW_REV_1_2), 1, {2}, 6),
                            at_port(operative_module(), 1, {3}, 7)});
    EXPECT_EQ(run_program(script, {"--port", "1-2"}), EXIT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().starts_with("Found KALD12 (1:6)\n")) << fake_usb::console();
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(1).flash, image_hw_1_2));
    EXPECT_TRUE(fake_usb::module(0).log.empty());
    EXPECT_TRUE(fake_usb::module(2).log.empty());
}

// Wherever --port stands, after "hw" too (a script's "hw $REV --port $P" with an empty
// revision), only the module at that port is served.
TEST_F(options, port_serves_only_its_module_wherever_it_stands_among_hw_words) {
    // The rows with a bare "hw" matter most: the word after it is an option and must not be taken
    // for the missing number. 258 is 0x0102, the revision of the module at 1-2, so each line must
    // lead to the same write.
    const std::vector<std::vector<std::string>> command_lines{{"hw", "--port", "1-2"},
                                                              {"hw", "--port=1-2"},
                                                              {"--port", "1-2", "hw"},
                                                              {"hw", "258", "--port", "1-2"},
                                                              {"--port", "1-2", "hw", "258"}};
    for (const auto& args : command_lines) {
        // GoogleTest calls SetUp once for the whole test, so each pass calls it again to start as
        // a new process would, with nothing left from the command line before.
        SetUp();
        const auto script = bus_with({at_port(operative_module(), 1, {1}, 5),
                                      at_port(operative_module(HW_REV_1_2), 1, {2}, 6)});
        EXPECT_EQ(run_program(script, args), EXIT_WRITTEN) << testing::PrintToString(args);
        EXPECT_TRUE(fake_usb::console().starts_with("Found KALD12 (1:6)\n"))
            << testing::PrintToString(args) << fake_usb::console();
        EXPECT_TRUE(std::ranges::equal(fake_usb::module(1).flash, image_hw_1_2));
        EXPECT_TRUE(fake_usb::module(0).log.empty()) << "the module at 1-1 is left alone";
    }
}

// The one module is at port 1-1. It must not be served in place of the missing one, and the
// message names the port that was asked for.
TEST_F(options, port_without_a_module_there_says_so_and_opens_nothing) {
    EXPECT_EQ(run_program(bus_with({operative_module()}), {"--port=1-9"}), EXIT_NOT_WRITTEN);
    EXPECT_EQ(fake_usb::console(), "No connected device at port 1-9\n");
    EXPECT_EQ(count_of(fake_usb::usb_calls(), "open 1:5"), 0);
}

// The lock goes by port name, which stays 1-1 while the module moves from address 1:5 to 1:6 at
// its reset. That is why a single lock can cover both passes, and why giving it up between them
// would let another copy in while the module restarts.
TEST_F(options, the_lock_is_taken_before_the_first_open_and_held_to_the_end) {
    EXPECT_EQ(run_program(bus_with({operative_module()})), EXIT_WRITTEN);
    const auto& calls = fake_usb::calls();
    const auto lock = std::ranges::find(calls, std::string("lock 1-1"));
    const auto open = std::ranges::find(calls, std::string("open 1:5"));
    const auto unlock = std::ranges::find(calls, std::string("unlock 1-1"));
    ASSERT_NE(lock, calls.end());
    EXPECT_LT(lock, open);
    EXPECT_EQ(count_of(calls, "lock 1-1"), 1) << "one lock across the reset and the re-find";
    ASSERT_NE(unlock, calls.end());
    // If the loader's open were absent from the log, find would give the end, which no entry comes
    // after, so this line also fails a run that did not reach the second open.
    EXPECT_GT(unlock, std::ranges::find(calls, std::string("open 1:6")));
    // The position is turned into an index and checked against the size before it is used, as
    // reading past the last call would be undefined. Giving up the lock just ahead of "exit" means
    // the module has been let go by then.
    const auto after_unlock = static_cast<std::size_t>(unlock - calls.begin()) + 1;
    ASSERT_LT(after_unlock, calls.size());
    EXPECT_EQ(calls[after_unlock], "exit");
}

// The module is found and named, then the lock is refused. Nothing may be opened or sent from that
// point, as a second conversation would disturb the write of the copy that holds it.
TEST_F(options, a_module_held_by_another_copy_is_left_alone) {
    auto script = bus_with({operative_module()});
    script.busy_ports = {"1-1"};
    EXPECT_EQ(run_program(script), EXIT_USB_FAILURE);
    EXPECT_EQ(fake_usb::console(),
              "Found KALD12 (1:5)\n"
              "The module at port 1-1 is being updated by another kald12-update\n");
    EXPECT_TRUE(fake_usb::transfers().empty());
    EXPECT_EQ(count_of(fake_usb::usb_calls(), "open 1:5"), 0);
    EXPECT_TRUE(fake_usb::module(0).log.empty());
}

// Unlike a busy port, this is a failure of the system: the record's result is "usb_failure" and
// not "busy", though both end with status 255. The program must not go on without a lock.
TEST_F(options, a_lock_that_cannot_be_taken_stops_the_run_before_any_open) {
    auto script = bus_with({operative_module()});
    script.locks_unavailable = true;
    EXPECT_EQ(run_program(script, {"--report", "r"}), EXIT_USB_FAILURE);
    // The JSON is in raw strings to keep its quotes readable. The line end is a separate ordinary
    // string, since a raw string would take the backslash and the n as two characters.
    EXPECT_TRUE(fake_usb::report_of("r").ends_with(
        R"("result":"usb_failure","message":"Cannot lock the module at port 1-1: the abstract )"
        R"(socket @kald12-update/1-1: Operation not permitted","exit_status":255})"
        "\n"))
        << fake_usb::report_of("r");
    EXPECT_TRUE(fake_usb::console().ends_with(
        "Cannot lock the module at port 1-1: the abstract socket @kald12-update/1-1: Operation "
        "not permitted\n"));
    EXPECT_TRUE(fake_usb::transfers().empty());
}

// Looks the digest up by revision in the build's own table, so the records below are held to the
// image that was chosen and not to a digest written into the test.
std::string sha256_of(std::uint16_t revision) {
    for (const image_identity& image : image_identities) {
        if (image.hw_revision == revision) {
            return image.sha256;
        }
    }
    return "";
}

// Compares the whole record, so the order of the fields is fixed too, and so is the use of null
// for what did not happen: no station, no reboot check and no message on a good run.
TEST_F(options, report_appends_the_record_of_a_written_module) {
    EXPECT_EQ(run_program(bus_with({operative_module(HW_REV_1_2)}), {"--report", "r.json"}),
              EXIT_WRITTEN);
    // The two sets of versions come from the two passes: 1.3 from the firmware before the reset,
    // 255.0 from the loader after it. Revision 0x0102 is written as "1.2" here, and not as the
    // number 258 that the command line takes.
    EXPECT_EQ(fake_usb::report_of("r.json"),
              "{\"record\":1,\"time\":\"2026-12-25T09:05:07Z\",\"program_version\":\"" +
                  std::string(KALD12_PROGRAM_VERSION) +
                  "\",\"port\":\"1-1\",\"station_unit\":null,\"station_start\":null,"
                  "\"versions_before\":{\"frm\":\"1.3\",\"io\":\"1.0\",\"hw\":\"1.2\"},"
                  "\"loader_versions\":{\"frm\":\"255.0\",\"io\":\"1.0\",\"hw\":\"1.2\"},"
                  "\"revision\":\"1.2\",\"image_sha256\":\"" +
                  sha256_of(HW_REV_1_2) +
                  "\",\"blocks_written\":40,\"reboot_checked\":false,\"versions_after\":null,"
                  "\"result\":\"written\",\"message\":null,\"exit_status\":0}\n");
    EXPECT_EQ(count_of(fake_usb::calls(), "append r.json"), 1);
}

// A station's unit is an ordinary run whose record carries the station's number for it and the
// station's start; the stand-in warning is the station's to say, once.
TEST_F(options, report_of_a_station_unit_carries_its_number_and_the_station_start) {
    EXPECT_EQ(run_program(bus_with({operative_module(HW_REV_1_2)}),
                          {"--port", "1-1", "--report", "r.json", "--station-unit", "4",
                           "--station-start", "2026-12-25T08:00:00Z"}),
              EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::report_of("r.json"),
              "{\"record\":1,\"time\":\"2026-12-25T09:05:07Z\",\"program_version\":\"" +
                  std::string(KALD12_PROGRAM_VERSION) +
                  "\",\"port\":\"1-1\",\"station_unit\":4,"
                  "\"station_start\":\"2026-12-25T08:00:00Z\","
                  "\"versions_before\":{\"frm\":\"1.3\",\"io\":\"1.0\",\"hw\":\"1.2\"},"
                  "\"loader_versions\":{\"frm\":\"255.0\",\"io\":\"1.0\",\"hw\":\"1.2\"},"
                  "\"revision\":\"1.2\",\"image_sha256\":\"" +
                  sha256_of(HW_REV_1_2) +
                  "\",\"blocks_written\":40,\"reboot_checked\":false,\"versions_after\":null,"
                  "\"result\":\"written\",\"message\":null,\"exit_status\":0}\n");
    EXPECT_EQ(fake_usb::errors(), "");
}

TEST_F(options, report_of_a_stopped_run_gives_the_failure_line_and_the_blocks_written) {
    auto script = bus_with({loader_module()});
    // The fault strikes the first request of block 3, counted from 0, when blocks 0, 1 and 2 are
    // complete; that is where the 3 in the record comes from.
    script.transfer_faults = {{transfer_positions::write_transfer(3, 0), LIBUSB_ERROR_TIMEOUT}};
    EXPECT_EQ(run_program(script, {"hw", "257", "--report=r.json"}), EXIT_NOT_WRITTEN);
    const std::string record = fake_usb::report_of("r.json");
    // The run began in the loader, so no firmware version was read and the first set is null. The
    // loader's own versions are filled in all the same.
    EXPECT_NE(record.find("\"versions_before\":null,\"loader_versions\":{\"frm\":\"255.0\""),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("\"revision\":\"1.1\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"blocks_written\":3,"), std::string::npos) << record;
    // The message is the last line said, the one that tells how to finish, and not the transfer
    // error printed before it. The revision given with hw is repeated in the command, so it can be
    // run as it stands.
    EXPECT_NE(record.find(R"("result":"stopped","message":"kald12-update: the module waits in )"
                          R"(its loader with 3 of 40 blocks written. To finish, run: )"
                          R"(kald12-update --port 1-1 hw 257","exit_status":1})"
                          "\n"),
              std::string::npos)
        << record;
}

// A failure in the write leaves its lines on standard output as they always were, after the
// marks; the line on standard error that says how to finish comes last, and is the message.
TEST_F(options, report_of_a_failure_in_the_write_names_the_way_to_finish) {
    auto script = bus_with({loader_module()});
    // One place after the request is its reply. These two bytes arrive without a USB error, so the
    // run gets past the read and fails in the check, which prints "check" with no "read error"
    // line before it.
    script.replies = {{transfer_positions::write_transfer(3, 0) + 1, {0x01, 0x02}}};
    EXPECT_EQ(run_program(script, {"hw", "257", "--report=r.json"}), EXIT_NOT_WRITTEN);
    // The console ends with the marks and the failure, so the advice on how to finish did not go
    // to standard output.
    EXPECT_TRUE(fake_usb::console().ends_with(stars(3) + "Error in data send check\n"))
        << fake_usb::console();
    EXPECT_TRUE(fake_usb::report_of("r.json").ends_with(
        R"("result":"stopped","message":"kald12-update: the module waits in its loader with 3 )"
        R"(of 40 blocks written. To finish, run: kald12-update --port 1-1 hw 257",)"
        R"("exit_status":1})"
        "\n"))
        << fake_usb::report_of("r.json");
}

// Two ways to end before a module is opened. A busy module was already found, so its port is
// recorded while the versions, revision and image stay null; with no module the port is null too.
TEST_F(options, report_of_a_busy_module_and_of_no_module) {
    auto script = bus_with({operative_module()});
    script.busy_ports = {"1-1"};
    run_program(script, {"--report", "r.json"});
    EXPECT_NE(fake_usb::report_of("r.json").find(
                  "\"port\":\"1-1\",\"station_unit\":null,\"station_start\":null,"
                  "\"versions_before\":null,\"loader_versions\":null,"
                  "\"revision\":null,\"image_sha256\":null,\"blocks_written\":0,"),
              std::string::npos)
        << fake_usb::report_of("r.json");
    // The result word separates this from a failed lock, which has the same status 255; a reader
    // of the reports cannot tell the two apart by status alone.
    EXPECT_TRUE(fake_usb::report_of("r.json").ends_with(
        "\"result\":\"busy\",\"message\":\"The module at port 1-1 is being updated by another "
        "kald12-update\",\"exit_status\":255}\n"));

    run_program(bus_with({}), {"--report", "r.json"});
    EXPECT_NE(fake_usb::report_of("r.json").find("\"port\":null,"), std::string::npos);
    EXPECT_TRUE(fake_usb::report_of("r.json").ends_with(
        "\"result\":\"no_device\",\"message\":\"No connected device\",\"exit_status\":1}\n"));
}

TEST_F(options, report_of_an_interrupted_run_gives_the_signal_status_and_the_blocks_written) {
    auto script = bus_with({loader_module()});
    // Ctrl-C during block 5's first data send: the exchange in flight completes first.
    script.interruptions = {
        {fake_usb::interrupted_call::transfer, transfer_positions::write_transfer(5, 0)}};
    EXPECT_EQ(run_program(script, {"hw", "257", "--report", "r.json"}), RUN_INTERRUPTED);
    const std::string record = fake_usb::report_of("r.json");
    EXPECT_NE(record.find(R"("blocks_written":5,)"), std::string::npos) << record;
    // Five marks come straight before the interruption line: the exchange that was let finish was
    // a data send, which adds no mark, so the console and the record agree on 5.
    EXPECT_NE(fake_usb::console().find(stars(5) + "Interrupted: the module is in its"),
              std::string::npos)
        << fake_usb::console();
    EXPECT_TRUE(record.ends_with(R"("result":"interrupted","message":"Interrupted: the module is )"
                                 R"(in its loader with 5 of 40 blocks written. To finish, run: )"
                                 R"(kald12-update --port 1-1 hw 257","exit_status":130})"
                                 "\n"))
        << record;
    // A record is one line, so a file that several runs append to can be read line by line.
    EXPECT_EQ(std::ranges::count(record, '\n'), 1);
}

// A failed report may turn success into failure but must not hide a failure that came first. The
// first run writes the module and ends with EXIT_NOT_RECORDED; the second stops unwritten and
// keeps EXIT_NOT_WRITTEN.
TEST_F(options, a_record_that_cannot_be_written_fails_only_a_written_run) {
    auto written = bus_with({loader_module()});
    written.report_fails = true;
    EXPECT_EQ(run_program(written, {"hw", "257", "--report", "/full/r.json"}), EXIT_NOT_RECORDED);
    EXPECT_TRUE(fake_usb::errors().ends_with(
        "kald12-update: cannot write the report to /full/r.json: No space left on device\n"));
    // The module was fully written even though the status is not that of success: the status tells
    // of the missing record, not of a bad image.
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));

    SetUp(); // a new process: no revision left from the run above
    auto refused = bus_with({loader_module()});
    refused.report_fails = true;
    // A module in its loader with no hw number given leaves the run without a revision to choose
    // an image by. If 257 were still kept from the first run, this one would write the module and
    // test nothing.
    EXPECT_EQ(run_program(refused, {"--report", "/full/r.json"}), EXIT_NOT_WRITTEN);
    EXPECT_TRUE(fake_usb::errors().ends_with("No space left on device\n"));
}

// The report file is opened before anything else of the run, and a file that cannot be opened
// stops it there, as a command line that cannot be served: libusb is not even started.
TEST_F(options, a_report_file_that_cannot_be_opened_stops_the_run_before_libusb_starts) {
    // The system's reason is passed on word for word, and the status is the same for each of them.
    for (const char* reason :
         {"No such file or directory", "Permission denied", "Is a directory"}) {
        SetUp();
        auto script = bus_with({operative_module()});
        script.report_open_fails_with = reason;
        EXPECT_EQ(run_program(script, {"--report", "/missing/r.json"}), EXIT_USAGE) << reason;
        EXPECT_EQ(fake_usb::errors(),
                  std::string("kald12-update: cannot write the report to /missing/r.json: ") +
                      reason + "\n")
            << "one line, and not the stand-in warning of a run that starts";
        // The complete log has two entries, the attempt to open and the error line, which rules
        // out a lock, a print or a late append as well as USB.
        EXPECT_EQ(fake_usb::calls(), std::vector<std::string>({"report open /missing/r.json",
                                                               "error " + fake_usb::errors()}));
        EXPECT_TRUE(fake_usb::usb_calls().empty()) << testing::PrintToString(fake_usb::usb_calls());
        EXPECT_EQ(fake_usb::console(), "");
        EXPECT_TRUE(fake_usb::module(0).log.empty());
    }
}

// Opening the file first means that a wrong path is known before the module is touched, and not
// after a write that then could not be recorded.
TEST_F(options, the_report_file_is_opened_before_libusb_starts_and_appended_to_at_the_end) {
    EXPECT_EQ(run_program(bus_with({operative_module()}), {"--report", "r.json"}), EXIT_WRITTEN);
    const auto& calls = fake_usb::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "report open r.json");
    EXPECT_EQ(count_of(calls, "report open r.json"), 1);
    EXPECT_LT(std::ranges::find(calls, std::string("report open r.json")),
              std::ranges::find(calls, std::string("init")));
    // The append waits for the last release because the record carries the final status, which
    // must be settled by then.
    EXPECT_EQ(calls.back(), "append r.json") << "after the run's last release";
    EXPECT_TRUE(fake_usb::report_of("r.json").ends_with("\"exit_status\":0}\n"));
}

// A last line too long for the record is cut where the record shows it, and the record is
// appended whole, its line end and exit status in place: a unit is never left unrecorded for the
// length of what the system said.
TEST_F(options, a_last_line_too_long_for_the_record_is_cut_visibly) {
    auto script = bus_with({operative_module()});
    script.locks_unavailable = true;
    script.lock_problem = std::string(RECORD_TEXT_SIZE, '\x01'); // each escaped to six bytes
    EXPECT_EQ(run_program(script, {"--report", "r"}), EXIT_USB_FAILURE);
    const std::string record = fake_usb::report_of("r");
    EXPECT_LE(record.size(), RECORD_TEXT_SIZE - 1);
    EXPECT_NE(record.find(R"("message":"Cannot lock the module at port 1-1: \u0001)"),
              std::string::npos)
        << record;
    EXPECT_TRUE(record.ends_with(R"(\u0001...","exit_status":255})"
                                 "\n"))
        << record;
    // The cut is not treated as a failed report, so the run keeps the status of its real trouble.
    EXPECT_EQ(fake_usb::errors().find("cannot write the report"), std::string::npos);
}

// The longest record a run can make, every field at its widest and every character of the
// longest line the console keeps escaped, fits, with the message cut visibly.
TEST(run_record, the_widest_record_fits_whole) {
    run_record record;
    // Three digits is the widest a one-byte number can be, so the bus and each port in a chain of
    // the greatest depth are set to 255.
    record.facts.port.bus = 255;
    record.facts.port.depth = MAX_PORT_DEPTH;
    record.facts.port.ports.fill(255);
    // Each version number prints as two bytes with a point between, so 0xFFFF gives "255.255", its
    // longest form. The leading true marks the set as read; without it the field would not be at
    // its widest.
    for (module_versions* versions :
         {&record.facts.application, &record.facts.loader, &record.facts.rebooted}) {
        *versions = {true, 0xFFFF, 0xFFFF, 0xFFFF};
    }
    record.facts.image_revision = HW_REV_1_2;
    record.facts.blocks_written = 40;
    record.result = run_result::usb_failure;
    const std::string message(SAID_LINE_SIZE, '\x01');
    record.message = message;
    // Written as a subtraction because 2147483648 does not fit an int, so the plain negative
    // literal would have a wider type. It is the longest status to print, eleven characters with
    // its sign.
    record.exit_status = -2147483647 - 1;
    record_text text{};
    // The span does not own its characters, so they are copied into a string, which also gives the
    // text searches used below.
    const std::span<const char> filled = format_run_record(record, text);
    const std::string line(filled.begin(), filled.end());
    EXPECT_TRUE(line.ends_with(R"(\u0001...","exit_status":-2147483648})"
                               "\n"))
        << line;
    // The limit is one below the size of the buffer, so a record that filled it to the last
    // character would fail here.
    EXPECT_LE(line.size(), RECORD_TEXT_SIZE - 1);
    // Exactly one line end shows that nothing in the message broke the record into two lines.
    EXPECT_EQ(std::ranges::count(line, '\n'), 1);
}

// Covers the longest path: the module is opened as 1:5 with its firmware, as 1:6 in the loader and
// as 1:7 after the final reset. The versions printed at the end must come from that third device.
TEST_F(options, check_reboot_waits_for_the_new_firmware_and_prints_its_versions) {
    EXPECT_EQ(run_program(bus_with({operative_module()}), {"--check-reboot", "--report", "r"}),
              EXIT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().ends_with(stars(40) + "\nWrite complete. Reboot.\n"
                                                          "Version: frm:1.3, io:1.0 hw:1.1\n"))
        << fake_usb::console();
    EXPECT_EQ(count_of(fake_usb::usb_calls(), "open 1:7"), 1) << "the rebooted module is new";
    // The versions after the reboot are a field of their own, beside those read before the update,
    // so a record shows both.
    EXPECT_NE(fake_usb::report_of("r").find(
                  "\"reboot_checked\":true,\"versions_after\":{\"frm\":\"1.3\",\"io\":\"1.0\","
                  "\"hw\":\"1.1\"},\"result\":\"written\",\"message\":null,\"exit_status\":0}"),
              std::string::npos)
        << fake_usb::report_of("r");
}

TEST_F(options, check_reboot_fails_a_module_that_does_not_answer_after_its_reboot) {
    auto script = bus_with({loader_module()});
    // The reboot check's version request follows the final reset; its reply is the next one.
    const int check_version_reply = transfer_positions::FINAL_RESET_TRANSFER + 2;
    // The write and the final reset go through untouched, and the fault strikes the one reply that
    // shows the new firmware running.
    script.transfer_faults = {{check_version_reply, LIBUSB_ERROR_TIMEOUT}};
    EXPECT_EQ(run_program(script, {"hw", "257", "--check-reboot"}), EXIT_NOT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().ends_with(
        "Write complete. Reboot.\nread error -7\nError in version command\n"
        "Reboot not confirmed: the module did not answer from its new firmware\n"))
        << fake_usb::console();
    // The flash holds the right image although the status is EXIT_NOT_WRITTEN. With --check-reboot
    // a good write is not enough for success; the module must also answer.
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
}

// After the final reset the module must answer from an application firmware: a version below
// the loader's 255.0. One that answers from its loader again has not taken the new firmware.
TEST_F(options, check_reboot_takes_only_an_application_version_for_the_new_firmware) {
    struct answer {
        // The low byte comes first, in the order the reply carries it: 0x00 then 0xFF is version
        // 255.0.
        std::uint8_t frm_minor, frm_major;
        int status;
        const char* last_line;
    };
    // The two answers lie on either side of the limit with nothing between them: 0xFF00 is the
    // loader's 255.0 and is refused, while 0xFEFF, one less, prints as 254.255 and is accepted.
    for (const answer a :
         {answer{0x00, 0xFF, EXIT_NOT_WRITTEN,
                 "Version: frm:255.0, io:1.0 hw:1.1\nReboot not confirmed: the "
                 "module did not answer from its new firmware\n"},
          answer{0xFF, 0xFE, EXIT_WRITTEN, "Version: frm:254.255, io:1.0 hw:1.1\n"}}) {
        SetUp();
        auto script = bus_with({loader_module()});
        const int check_version_reply = transfer_positions::FINAL_RESET_TRANSFER + 2;
        // The reply is replaced as a whole. After two leading bytes come three versions, each with
        // its low byte first: the one under test, then 0x00 0x01 for io 1.0 and 0x01 0x01 for hw
        // 1.1.
        script.replies = {
            {check_version_reply, {0x01, 0x02, a.frm_minor, a.frm_major, 0x00, 0x01, 0x01, 0x01}}};
        EXPECT_EQ(run_program(script, {"hw", "257", "--check-reboot", "--report", "r"}), a.status);
        EXPECT_TRUE(fake_usb::console().ends_with(a.last_line)) << fake_usb::console();
        const bool confirmed = a.status == EXIT_WRITTEN;
        // A loader's answer counts as not checked in the record even though the module did reply
        // and its versions were printed.
        EXPECT_NE(fake_usb::report_of("r").find(confirmed ? "\"reboot_checked\":true"
                                                          : "\"reboot_checked\":false"),
                  std::string::npos)
            << fake_usb::report_of("r");
    }
}

// Ctrl-C while the reboot check looks for the module: the image is written, the reboot was not
// checked, and the run ends as an interrupted one does, blaming nothing on the module.
TEST_F(options, check_reboot_interrupted_says_so_and_ends_as_an_interrupted_run) {
    auto script = bus_with({loader_module()});
    // The first pause of a run that starts in the loader is the reboot check's look.
    script.interruptions = {{fake_usb::interrupted_call::pause, 1}};
    EXPECT_EQ(run_program(script, {"hw", "257", "--check-reboot", "--report", "r"}),
              RUN_INTERRUPTED);
    EXPECT_TRUE(fake_usb::console().ends_with(
        "Write complete. Reboot.\n"
        "Interrupted: the image is written; the reboot was not checked.\n"))
        << fake_usb::console();
    // The image is complete, and the record's 40 blocks agree with it; what the interruption cost
    // is the check and not the write.
    EXPECT_TRUE(std::ranges::equal(fake_usb::module(0).flash, image_hw_1_1));
    EXPECT_TRUE(fake_usb::report_of("r").ends_with(
        R"("blocks_written":40,"reboot_checked":false,"versions_after":null,)"
        R"("result":"interrupted","message":"Interrupted: the image is written; the reboot was )"
        R"(not checked.","exit_status":130})"
        "\n"))
        << fake_usb::report_of("r");
}

// Address 1:6 is where the restarted module would be found, so no open there shows that the run
// did not go looking for it.
TEST_F(options, without_check_reboot_the_run_ends_as_before_after_the_reset) {
    EXPECT_EQ(run_program(bus_with({loader_module()}), {"hw", "257"}), EXIT_WRITTEN);
    EXPECT_TRUE(fake_usb::console().ends_with("Write complete. Reboot.\n"));
    EXPECT_EQ(count_of(fake_usb::usb_calls(), "open 1:6"), 0);
}

} // namespace
