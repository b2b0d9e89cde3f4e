// Every fault the module model can raise, at every exchange of a complete update of an operative
// module (the version readout and the reset into the loader, then the loader's readout, the
// 2,800 exchanges of the write and the final reset). Each run is held to the exact lines of
// the failure, to the judge of the fuzz targets (one star per block written, nothing sent after
// the failure, status 0 exactly for a complete write) and to giving everything back.
#include <gtest/gtest.h>

#include "fake_usb.h"
#include "loader/loader.h"
#include "main/driver.h"
#include "program_run.h"
#include "test_names.h"
#include "transfer_positions.h"
#include "updater_fixture.h"
#include "wire_rules.h"

namespace {

using kald12_model::fault_kind;
using testing_support::stars;
namespace positions = transfer_positions;

using testing_support::COMPLETE;
using testing_support::NOT_IN_LOADER;
using testing_support::READY;

const std::string FOUND = "Found KALD12 (1:5)\n";
const std::string OPERATIVE = std::string("Version: frm:1.3, io:1.0 hw:1.1\n") + NOT_IN_LOADER;
const std::string LOADER = "Version: frm:255.0, io:1.0 hw:1.1\n";
const std::string WRITTEN = FOUND + OPERATIVE + LOADER + READY + stars(40) + COMPLETE;

// The requests of the update, as the module counts them.
constexpr long FIRST_RESET = 2;
constexpr long LOADER_VERSION = positions::OPERATIVE_PASS_REQUESTS + 1;
constexpr long FINAL_RESET = positions::OPERATIVE_PASS_REQUESTS + positions::FINAL_RESET_REQUEST;

// How an answered command fails under a fault: its request is not taken whole, its reply is
// read with an error, or the reply comes but does not pass the command's check.
enum class failing_part { write, read, reply_check };

// What becomes of the reset into the loader under a fault; it has no reply to spoil.
enum class reset_course {
    unharmed,       // the module restarts in its loader as it should
    waited_out,     // the module took it but stayed: it is looked for, then taken back
    taken_back_now, // the request did not go through: the module is taken back at once
    gone,           // the module left for good: the old device cannot be opened
};

struct fault_row {
    const char* name;
    fault_kind kind;
    failing_part part;
    int code;                 // for a failed read: libusb's code
    bool version_only;        // a data reply under this fault still passes its check
    reset_course first_reset; // the reset into the loader
    std::string reset_lines;  // what a reset under this fault prints
};

void PrintTo(const fault_row& row, std::ostream* out) {
    *out << row.name;
}

// The lines of an answered command that fails under the row's fault, for the command's words:
// "version", "data send", "data write".
std::string failure_lines(const fault_row& row, const std::string& command) {
    if (row.part != failing_part::reply_check) {
        const char* direction = row.part == failing_part::write ? "write" : "read";
        return std::string(direction) + " error " + std::to_string(row.code) + "\nError in " +
               command + " command\n";
    }
    return "Error in " + command + (command == "version" ? " read\n" : " check\n");
}

struct expected_run {
    int status;
    std::string console;
};

// The whole update with the fault at the request given (counted from 1).
expected_run expected_for(const fault_row& row, long request) {
    if (request == 1) {
        return {EXIT_NOT_WRITTEN, FOUND + failure_lines(row, "version")};
    }
    if (request == FIRST_RESET) {
        const std::string first_pass = FOUND + OPERATIVE + row.reset_lines;
        const std::string rest = LOADER + READY + stars(40) + COMPLETE;
        switch (row.first_reset) {
        case reset_course::unharmed:
            return {EXIT_WRITTEN, first_pass + rest};
        case reset_course::waited_out:
        case reset_course::taken_back_now:
            return {EXIT_WRITTEN, first_pass + OPERATIVE + rest};
        case reset_course::gone:
            return {EXIT_USB_FAILURE, first_pass + "Failed to connect. Error: -4\n"};
        }
    }
    const std::string loader_pass = FOUND + OPERATIVE + LOADER;
    if (request == LOADER_VERSION) {
        return {EXIT_NOT_WRITTEN, FOUND + OPERATIVE + failure_lines(row, "version")};
    }
    if (request == FINAL_RESET) {
        return {EXIT_WRITTEN, WRITTEN + row.reset_lines};
    }
    if (row.version_only) {
        return {EXIT_WRITTEN, WRITTEN};
    }
    const long exchange = request - LOADER_VERSION - 1; // from 0 within the write
    const int block = static_cast<int>(exchange / positions::EXCHANGES_PER_BLOCK);
    const bool data_write =
        exchange % positions::EXCHANGES_PER_BLOCK == positions::DATA_WRITE_CHUNK;
    return {EXIT_NOT_WRITTEN, loader_pass + READY + stars(block) +
                                  failure_lines(row, data_write ? "data write" : "data send")};
}

class fault_sweep : public testing_support::updater_test,
                    public ::testing::WithParamInterface<fault_row> {};

TEST_F(fault_sweep, a_clean_run_has_the_exchanges_the_sweep_counts_on) {
    EXPECT_EQ(run_program(testing_support::bus_with({testing_support::operative_module()}), {}),
              EXIT_WRITTEN);
    EXPECT_EQ(fake_usb::console(), WRITTEN);
    EXPECT_EQ(fake_usb::module(0).requests, FINAL_RESET);
}

TEST_P(fault_sweep, at_every_exchange_the_run_stops_cleanly_or_completes) {
    const fault_row& row = GetParam();
    int checked = 0;
    for (long request = 1; request <= FINAL_RESET; ++request) {
        auto script = testing_support::bus_with({testing_support::operative_module()});
        script.devices[0].module.faults = {{row.kind, request}};
        const int status = run_program(script, {});

        const expected_run expected = expected_for(row, request);
        const std::string rule = reply_fuzzing::first_broken_rule(
            {fake_usb::transfers(), fake_usb::console(), status, 0, &script});
        // One failure line per exchange at most, or the log of a broken sweep runs to pages.
        const bool as_expected = status == expected.status &&
                                 fake_usb::console() == expected.console && rule.empty() &&
                                 fake_usb::references_held() == 0 && fake_usb::misuses() == 0 &&
                                 device_handle == nullptr;
        EXPECT_TRUE(as_expected) << "fault at request " << request << ": status " << status
                                 << " (expected " << expected.status << "), broken rule: \"" << rule
                                 << "\", references held " << fake_usb::references_held()
                                 << ", misuses " << fake_usb::misuses() << "\nconsole:\n"
                                 << fake_usb::console() << "\nexpected:\n"
                                 << expected.console;
        if (!as_expected && ++checked > 5) {
            FAIL() << "more exchanges go wrong under this fault; the first five are shown";
        }
    }
}

// The reset has no reply: only a fault that strikes its request changes its course.
const std::string RESET_STALLED = "write error -9\nError in reset command\n";
const std::string RESET_TAKEN_IN_PART = "write error -1\nError in reset command\n";

INSTANTIATE_TEST_SUITE_P(
    faults, fault_sweep,
    ::testing::Values(fault_row{"time_out", fault_kind::no_answer, failing_part::read,
                                LIBUSB_ERROR_TIMEOUT, false, reset_course::waited_out, ""},
                      fault_row{"stall", fault_kind::stall, failing_part::read, LIBUSB_ERROR_PIPE,
                                false, reset_course::taken_back_now, RESET_STALLED},
                      fault_row{"vanish", fault_kind::vanish, failing_part::read,
                                LIBUSB_ERROR_NO_DEVICE, false, reset_course::gone, ""},
                      fault_row{"wrong_code", fault_kind::wrong_code, failing_part::reply_check, 0,
                                false, reset_course::unharmed, ""},
                      fault_row{"empty_reply", fault_kind::empty_reply, failing_part::reply_check,
                                0, false, reset_course::unharmed, ""},
                      fault_row{"one_byte_reply", fault_kind::one_byte, failing_part::reply_check,
                                0, false, reset_course::unharmed, ""},
                      fault_row{"short_reply", fault_kind::short_reply, failing_part::reply_check,
                                0, true, reset_course::unharmed, ""},
                      fault_row{"short_write", fault_kind::short_write, failing_part::write,
                                LIBUSB_ERROR_IO, false, reset_course::taken_back_now,
                                RESET_TAKEN_IN_PART}),
    testing_support::case_name{});

} // namespace
