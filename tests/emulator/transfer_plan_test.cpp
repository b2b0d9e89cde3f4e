// How each fault of the module model becomes transfers: the one decision that every transport
// (kald12-emu, kald12-redir, the unit tests' scripted libusb) carries out as it stands.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_model.h"
#include "test_names.h"

namespace {

using kald12_model::bus_move;
using kald12_model::fault_kind;
using kald12_model::in_end;
using kald12_model::module_mode;
using kald12_model::out_end;

// Builds a request with the command in its first two bytes, low byte first: 0x0102 becomes 02 01.
// The rest is 0xA5 filler, apart from bytes 2 and 3. The size must be at least 2, because the
// command bytes are written without a check.
std::vector<std::uint8_t> request(std::uint16_t command, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0xA5);
    bytes[0] = static_cast<std::uint8_t>(command & 0xFF);
    bytes[1] = static_cast<std::uint8_t>(command >> 8);
    // A 2-byte request ends after its command, so zeroing bytes 2 and 3 there would write past the
    // vector.
    if (size >= 4) {
        bytes[2] = 0;
        bytes[3] = 0;
    }
    return bytes;
}

// One row of the table below: the fault, mode and request that go in, then the plan and the module
// state expected after it. Rows are filled by position, so a new field or a changed order means
// changing each row.
struct plan_case {
    std::string name;
    fault_kind fault;
    module_mode mode;
    std::uint16_t command;
    std::size_t size;
    // What the transfers do
    out_end out;
    // Half the size for a short write, 0 when the write itself stalls, otherwise the full size.
    std::size_t taken;
    in_end in;
    // Compared just for rows whose in transfer ends in a reply; the others put 0 here.
    std::size_t reply_length;
    // Compared when the reply has at least two bytes, so the value in the empty_reply and one_byte
    // rows is not looked at.
    bool reply_bit; // the reply code carries its reply bit
    // Selects the expected counters for reset, data write and data send; a version request has no
    // counter to check here.
    bool work_done; // the module acted on the request (logged length: taken)
    bus_move then;
};

class transfer_plans : public ::testing::TestWithParam<plan_case> {};

constexpr std::uint16_t VERSION = kald12_model::VERSION_COMMAND;
constexpr std::uint16_t RESET = kald12_model::RESET_COMMAND;
constexpr std::uint16_t SEND = kald12_model::DATA_SEND_COMMAND;
constexpr std::uint16_t WRITE = kald12_model::DATA_WRITE_COMMAND;

// Each row gets a fresh module and sends it a single request, so a fault set for request 1 strikes
// exactly that one and the counters start from zero.
TEST_P(transfer_plans, decide_the_out_and_in_transfers_and_the_bus) {
    const plan_case& c = GetParam();
    kald12_model::module_settings settings;
    settings.start_mode = c.mode;
    if (c.fault != fault_kind::none) {
        settings.faults.push_back({c.fault, 1, -1, -1});
    }
    kald12_model::module_state module = kald12_model::start_module(settings);
    const auto bytes = request(c.command, c.size);
    const kald12_model::transfer_plan plan = kald12_model::handle_request(module, bytes);

    EXPECT_EQ(plan.out, c.out);
    EXPECT_EQ(plan.taken, c.taken);
    EXPECT_EQ(plan.in, c.in);
    if (c.in == in_end::reply) {
        EXPECT_EQ(plan.reply_length, c.reply_length);
        // An empty or one-byte reply holds no complete code, so its bytes are not read.
        if (plan.reply_length >= 2) {
            const int code = plan.reply[0] | (plan.reply[1] << 8);
            EXPECT_EQ((code & kald12_model::REPLY_BIT) != 0, c.reply_bit);
            // The low nine bits must still name the command, even for wrong_code, where the reply
            // bit is missing. A version reply of 0x0201 masks to 0x001, the command that was sent.
            EXPECT_EQ(code & 0x1FF, c.command & 0x1FF);
        }
    }
    EXPECT_EQ(plan.then, c.then);
    ASSERT_EQ(module.log.size(), 1U);
    // The log holds the length that reached the module, which is not always the length taken: a
    // stalled 2-byte reset logs 2 while its plan takes 0, and a short write of 64 logs 32.
    EXPECT_EQ(module.log.front().length, c.fault == fault_kind::short_write ? c.size / 2 : c.size);
    // What the module did: a reset restarts it (the loader after a held touch), a data write
    // counts a block.
    if (c.command == RESET) {
        // The reset is counted by the mode the module was in when the request arrived, not the one
        // it restarts in.
        EXPECT_EQ(module.resets, c.work_done && c.mode == module_mode::operative ? 1 : 0);
        EXPECT_EQ(module.loader_resets, c.work_done && c.mode == module_mode::loader ? 1 : 0);
    }
    if (c.command == WRITE) {
        EXPECT_EQ(module.blocks_written, c.work_done ? 1 : 0);
    }
    // A chunk counts in the loader even when its reply has the wrong code; the same send to the
    // operative module counts nothing.
    if (c.command == SEND) {
        EXPECT_EQ(module.chunks_since_write, c.work_done ? 1 : 0);
    }
}

constexpr auto OP = module_mode::operative;
constexpr auto LOADER = module_mode::loader;
constexpr auto TAKEN = out_end::taken;
constexpr auto REPLY = in_end::reply;
constexpr auto NOTHING = in_end::nothing;

// A stall lands on the in transfer when the request would have had a reply, and on the out
// transfer for a reset, which has none. With wrong_code and the shortened replies the work is
// still done, while no_answer, stall and vanish leave it undone.
INSTANTIATE_TEST_SUITE_P(
    faults, transfer_plans,
    ::testing::Values(
        // name, fault, mode, command, size | out, taken, in, reply length, reply bit, work, bus
        plan_case{"version", fault_kind::none, OP, VERSION, 2, TAKEN, 2, REPLY, 64, true, true,
                  bus_move::stays},
        plan_case{"reset", fault_kind::none, OP, RESET, 2, TAKEN, 2, NOTHING, 0, false, true,
                  bus_move::restarts},
        plan_case{"loader_reset", fault_kind::none, LOADER, RESET, 2, TAKEN, 2, NOTHING, 0, false,
                  true, bus_move::restarts},
        plan_case{"data_write", fault_kind::none, LOADER, WRITE, 4, TAKEN, 4, REPLY, 64, true, true,
                  bus_move::stays},
        plan_case{"send_in_application", fault_kind::none, OP, SEND, 64, TAKEN, 64, NOTHING, 0,
                  false, false, bus_move::stays},
        plan_case{"timeout_version", fault_kind::no_answer, OP, VERSION, 2, TAKEN, 2, NOTHING, 0,
                  false, false, bus_move::stays},
        plan_case{"timeout_reset", fault_kind::no_answer, OP, RESET, 2, TAKEN, 2, NOTHING, 0, false,
                  false, bus_move::stays},
        plan_case{"stall_version", fault_kind::stall, OP, VERSION, 2, TAKEN, 2, in_end::stalled, 0,
                  false, false, bus_move::stays},
        plan_case{"stall_data_send", fault_kind::stall, LOADER, SEND, 64, TAKEN, 64,
                  in_end::stalled, 0, false, false, bus_move::stays},
        plan_case{"stall_reset", fault_kind::stall, OP, RESET, 2, out_end::stalled, 0, NOTHING, 0,
                  false, false, bus_move::stays},
        plan_case{"stall_loader_reset", fault_kind::stall, LOADER, RESET, 2, out_end::stalled, 0,
                  NOTHING, 0, false, false, bus_move::stays},
        plan_case{"vanish_version", fault_kind::vanish, OP, VERSION, 2, TAKEN, 2, NOTHING, 0, false,
                  false, bus_move::vanishes},
        plan_case{"vanish_data_write", fault_kind::vanish, LOADER, WRITE, 4, TAKEN, 4, NOTHING, 0,
                  false, false, bus_move::vanishes},
        plan_case{"wrong_code", fault_kind::wrong_code, LOADER, SEND, 64, TAKEN, 64, REPLY, 64,
                  false, true, bus_move::stays},
        plan_case{"empty_reply", fault_kind::empty_reply, LOADER, WRITE, 4, TAKEN, 4, REPLY, 0,
                  true, true, bus_move::stays},
        plan_case{"one_byte", fault_kind::one_byte, OP, VERSION, 2, TAKEN, 2, REPLY, 1, true, true,
                  bus_move::stays},
        plan_case{"short_reply", fault_kind::short_reply, OP, VERSION, 2, TAKEN, 2, REPLY, 6, true,
                  true, bus_move::stays},
        // Half of a data send still reads as one: the module takes it as a shorter chunk.
        plan_case{"short_write_data_send", fault_kind::short_write, LOADER, SEND, 64, TAKEN, 32,
                  REPLY, 64, true, true, bus_move::stays},
        // Half of a 2-byte reset is no command at all: the module does nothing.
        plan_case{"short_write_reset", fault_kind::short_write, OP, RESET, 2, TAKEN, 1, NOTHING, 0,
                  false, false, bus_move::stays},
        plan_case{"short_write_data_write", fault_kind::short_write, LOADER, WRITE, 4, TAKEN, 2,
                  REPLY, 64, true, true, bus_move::stays}),
    testing_support::case_name{});

TEST(transfer_plan, a_reset_leaves_the_bus_after_the_leave_delay) {
    kald12_model::module_settings settings;
    settings.leave_delay_ms = 5600;
    kald12_model::module_state module = kald12_model::start_module(settings);
    const auto plan = kald12_model::handle_request(module, request(RESET, 2));
    EXPECT_EQ(plan.then, bus_move::restarts);
    EXPECT_EQ(plan.leave_after_ms, 5600);
    EXPECT_EQ(module.mode,
              module_mode::loader); // it has restarted, though still at the old address
}

// The number counts requests of whatever command: the version request is number 1, so the stall
// for number 2 hits the first reset. The second reset is number 3 and goes through.
TEST(transfer_plan, a_fault_strikes_only_the_request_it_names) {
    kald12_model::module_settings settings;
    settings.faults.push_back({fault_kind::stall, 2, -1, -1});
    kald12_model::module_state module = kald12_model::start_module(settings);
    EXPECT_EQ(kald12_model::handle_request(module, request(VERSION, 2)).in, in_end::reply);
    EXPECT_EQ(kald12_model::handle_request(module, request(RESET, 2)).out, out_end::stalled);
    // A stalled reset does no work, so the module is still in its starting mode and the next reset
    // is counted in resets, not in loader_resets.
    EXPECT_EQ(module.resets, 0);
    EXPECT_EQ(kald12_model::handle_request(module, request(RESET, 2)).then, bus_move::restarts);
    EXPECT_EQ(module.resets, 1);
}

} // namespace
