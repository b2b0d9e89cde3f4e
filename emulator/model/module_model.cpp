#include "module_model.h"

#include <algorithm>

namespace kald12_model {
namespace {

// The command and argument words; a data-send's bytes follow them.
constexpr std::size_t DATA_HEADER = 4;
constexpr std::size_t SHORT_REPLY = 6;

// Low byte first: bytes 34 12 (hex) give 0x1234. A word that is not wholly there reads as 0, so
// short requests need no check by the callers.
std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::size_t at = 2 * index;
    if (at + 1 >= bytes.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void put_word(transfer_plan& plan, std::size_t index, std::uint16_t value) {
    plan.reply.at(2 * index) = static_cast<std::uint8_t>(value & 0xFF);
    plan.reply.at((2 * index) + 1) = static_cast<std::uint8_t>(value >> 8);
}

transfer_plan full_reply(std::uint16_t command) {
    transfer_plan plan;
    plan.in = in_end::reply;
    plan.reply_length = MAX_PACKET;
    put_word(plan, 0, command | REPLY_BIT);
    return plan;
}

// Whether the module answers the command with a reply, in the mode it is in.
bool has_reply(const module_state& module, std::uint16_t command) {
    const bool loader = module.mode == module_mode::loader;
    return command == VERSION_COMMAND ||
           (loader && (command == DATA_SEND_COMMAND || command == DATA_WRITE_COMMAND));
}

// The first fault that matches wins. A nonzero exchange is compared with the request count, which
// includes this request and runs on through restarts. Otherwise the counters as they stood before
// this request decide: block=3,chunk=20 strikes a data command that comes after 3 block writes and
// 20 further chunks.
fault_kind fault_for(const module_state& module, std::uint16_t command) {
    const bool in_write = command == DATA_SEND_COMMAND || command == DATA_WRITE_COMMAND;
    for (const fault_trigger& fault : module.settings.faults) {
        if (fault.exchange != 0 ? fault.exchange == module.requests
                                : in_write && fault.block == module.blocks_written &&
                                      fault.chunk == module.chunks_since_write) {
            return fault.kind;
        }
    }
    return fault_kind::none;
}

// Flash, log, request count and reset count outlive the restart; the buffer and the block counters
// do not.
void restart_in(module_state& module, module_mode mode) {
    module.mode = mode;
    module.block_buffer.fill(0xFF);
    module.blocks_written = 0;
    module.chunks_since_write = 0;
}

transfer_plan version_reply(const module_state& module) {
    const module_settings& s = module.settings;
    transfer_plan reply = full_reply(VERSION_COMMAND);
    const bool loader = module.mode == module_mode::loader;
    put_word(reply, 1, loader ? s.loader_frm : s.app_frm);
    put_word(reply, 2, loader ? s.loader_io : s.app_io);
    put_word(reply, 3, loader ? s.loader_hw : s.app_hw);
    return reply;
}

transfer_plan reset(module_state& module) {
    if (module.mode == module_mode::operative) {
        ++module.resets;
        const int from = module.settings.touch_from_reset;
        const bool touched = from > 0 && module.resets >= from;
        restart_in(module, touched ? module_mode::loader : module_mode::operative);
    } else {
        ++module.loader_resets;
        restart_in(module, module_mode::operative); // the loader reboots into the application
    }
    transfer_plan restart;
    restart.then = bus_move::restarts;
    restart.leave_after_ms = module.settings.leave_delay_ms;
    return restart;
}

transfer_plan data_send(module_state& module, std::span<const std::uint8_t> request) {
    const std::size_t offset = word_at(request, 1);
    const auto data = request.size() > DATA_HEADER ? request.subspan(DATA_HEADER)
                                                   : std::span<const std::uint8_t>{};
    // Also keeps the subtraction below from wrapping. Data running past the end is cut: 20 bytes
    // sent 16 before the end leave 16. An offset outside is ignored, yet counted and answered like
    // any other.
    if (offset < BLOCK_BUFFER_SIZE) {
        const std::size_t fits = std::min(data.size(), BLOCK_BUFFER_SIZE - offset);
        std::copy_n(data.begin(), fits, module.block_buffer.begin() + static_cast<long>(offset));
    }
    ++module.chunks_since_write;
    return full_reply(DATA_SEND_COMMAND);
}

transfer_plan data_write(module_state& module, std::span<const std::uint8_t> request) {
    const std::size_t block = word_at(request, 1);
    // A block that would end past the flash is not stored, but still counted and answered. The
    // buffer is not cleared afterwards, so bytes not sent anew go into the next block too.
    if ((block + 1) * BLOCK_BUFFER_SIZE <= FLASH_SIZE) {
        std::ranges::copy(module.block_buffer,
                          module.flash.begin() + static_cast<long>(block * BLOCK_BUFFER_SIZE));
    }
    ++module.blocks_written;
    module.chunks_since_write = 0;
    return full_reply(DATA_WRITE_COMMAND);
}

// has_reply must agree with this switch on which commands get a reply in which mode, as it decides
// where a stall shows.
transfer_plan answer(module_state& module, std::uint16_t command,
                     std::span<const std::uint8_t> request) {
    const bool loader = module.mode == module_mode::loader;
    switch (command) {
    case VERSION_COMMAND:
        return version_reply(module);
    case RESET_COMMAND:
        return reset(module);
    case DATA_SEND_COMMAND:
        return loader ? data_send(module, request) : transfer_plan{};
    case DATA_WRITE_COMMAND:
        return loader ? data_write(module, request) : transfer_plan{};
    default:
        return transfer_plan{}; // neither firmware answers what it does not know
    }
}

// The reply as the fault spoils it; the module has done its work.
void spoil(fault_kind kind, transfer_plan& plan) {
    if (plan.in != in_end::reply) {
        return;
    }
    switch (kind) {
    case fault_kind::wrong_code:
        // Byte 1 is the high byte of the reply's first word; without the reply bit it carries the
        // bare command code.
        plan.reply[1] = static_cast<std::uint8_t>(plan.reply[1] & ~(REPLY_BIT >> 8));
        break;
    case fault_kind::empty_reply:
        plan.reply_length = 0;
        break;
    case fault_kind::one_byte:
        plan.reply_length = 1;
        break;
    case fault_kind::short_reply:
        plan.reply_length = std::min(plan.reply_length, SHORT_REPLY);
        break;
    default:
        break;
    }
}

// What the module does about a request that the fault strikes, and how the transfers go.
transfer_plan plan_for(fault_kind fault, module_state& module, std::uint16_t command,
                       std::span<const std::uint8_t> request) {
    transfer_plan plan;
    switch (fault) {
    case fault_kind::no_answer:
        break;
    case fault_kind::stall:
        // A command with a reply stalls when the reply is fetched, others, such as a reset, when
        // they are sent. Either way the request is not carried out and the block counters stay
        // put.
        if (has_reply(module, command)) {
            plan.in = in_end::stalled;
        } else {
            plan.out = out_end::stalled;
        }
        break;
    case fault_kind::vanish:
        plan.then = bus_move::vanishes;
        break;
    default:
        plan = answer(module, command, request);
        spoil(fault, plan);
        break;
    }
    // After a short write, request is already the cut one, so half the size is reported; a stalled
    // send reports 0.
    plan.taken = plan.out == out_end::taken ? request.size() : 0;
    return plan;
}

} // namespace

module_state start_module(const module_settings& settings) {
    module_state module;
    module.settings = settings;
    module.flash.fill(0xFF);
    restart_in(module, settings.start_mode);
    return module;
}

transfer_plan handle_request(module_state& module, std::span<const std::uint8_t> request) {
    ++module.requests;
    // The fault is chosen by the command as sent, before any cut.
    const fault_kind fault = fault_for(module, request.size() >= 2 ? word_at(request, 0) : 0);
    if (fault == fault_kind::short_write) {
        request = request.first(request.size() / 2); // what reached the module
    }
    // Read again, because the cut may have split the command: of 2 bytes 1 is left, and the
    // command becomes 0.
    const std::uint16_t command = request.size() >= 2 ? word_at(request, 0) : 0;
    // Logged before the plan is made, since a reset changes the mode and the log should show the
    // one the request met.
    module.log.push_back({module.mode, command, word_at(request, 1), request.size()});
    return plan_for(fault, module, command, request);
}

} // namespace kald12_model
