#include "module_model.h"

#include <algorithm>

namespace kald12_model {
namespace {

constexpr std::size_t DATA_HEADER = 4;
constexpr std::size_t SHORT_REPLY = 6;

std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t index) {
    const std::size_t at = 2 * index;
    if (at + 1 >= bytes.size()) {
        return 0;
    }
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void put_word(response& reply, std::size_t index, std::uint16_t value) {
    reply.bytes.at(2 * index) = static_cast<std::uint8_t>(value & 0xFF);
    reply.bytes.at((2 * index) + 1) = static_cast<std::uint8_t>(value >> 8);
}

response full_reply(std::uint16_t command) {
    response reply;
    reply.what = outcome::reply;
    reply.length = MAX_PACKET;
    put_word(reply, 0, command | REPLY_BIT);
    return reply;
}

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

void restart_in(module_state& module, module_mode mode) {
    module.mode = mode;
    module.block_buffer.fill(0xFF);
    module.blocks_written = 0;
    module.chunks_since_write = 0;
}

response version_reply(const module_state& module) {
    const module_settings& s = module.settings;
    response reply = full_reply(VERSION_COMMAND);
    const bool loader = module.mode == module_mode::loader;
    put_word(reply, 1, loader ? s.loader_frm : s.app_frm);
    put_word(reply, 2, loader ? s.loader_io : s.app_io);
    put_word(reply, 3, loader ? s.loader_hw : s.app_hw);
    return reply;
}

response reset(module_state& module) {
    if (module.mode == module_mode::operative) {
        ++module.resets;
        const int from = module.settings.touch_from_reset;
        const bool touched = from > 0 && module.resets >= from;
        restart_in(module, touched ? module_mode::loader : module_mode::operative);
    } else {
        restart_in(module, module_mode::operative); // the loader reboots into the application
    }
    response restart;
    restart.what = outcome::restart;
    return restart;
}

response data_send(module_state& module, std::span<const std::uint8_t> request) {
    const std::size_t offset = word_at(request, 1);
    const auto data = request.size() > DATA_HEADER ? request.subspan(DATA_HEADER)
                                                   : std::span<const std::uint8_t>{};
    if (offset < BLOCK_BUFFER_SIZE) {
        const std::size_t fits = std::min(data.size(), BLOCK_BUFFER_SIZE - offset);
        std::copy_n(data.begin(), fits, module.block_buffer.begin() + static_cast<long>(offset));
    }
    ++module.chunks_since_write;
    return full_reply(DATA_SEND_COMMAND);
}

response data_write(module_state& module, std::span<const std::uint8_t> request) {
    const std::size_t block = word_at(request, 1);
    if ((block + 1) * BLOCK_BUFFER_SIZE <= FLASH_SIZE) {
        std::ranges::copy(module.block_buffer,
                          module.flash.begin() + static_cast<long>(block * BLOCK_BUFFER_SIZE));
    }
    ++module.blocks_written;
    module.chunks_since_write = 0;
    return full_reply(DATA_WRITE_COMMAND);
}

response answer(module_state& module, std::uint16_t command,
                std::span<const std::uint8_t> request) {
    const bool loader = module.mode == module_mode::loader;
    switch (command) {
    case VERSION_COMMAND:
        return version_reply(module);
    case RESET_COMMAND:
        return reset(module);
    case DATA_SEND_COMMAND:
        return loader ? data_send(module, request) : response{};
    case DATA_WRITE_COMMAND:
        return loader ? data_write(module, request) : response{};
    default:
        return response{}; // neither firmware answers what it does not know
    }
}

response faulty(fault_kind kind, response reply) {
    switch (kind) {
    case fault_kind::no_answer:
        return response{};
    case fault_kind::stall:
        return response{outcome::stall, {}, 0};
    case fault_kind::vanish:
        return response{outcome::vanish, {}, 0};
    case fault_kind::wrong_code:
        reply.bytes[1] = static_cast<std::uint8_t>(reply.bytes[1] & ~(REPLY_BIT >> 8));
        return reply;
    case fault_kind::empty_reply:
        reply.length = 0;
        return reply;
    case fault_kind::one_byte:
        reply.length = 1;
        return reply;
    case fault_kind::short_reply:
        reply.length = std::min(reply.length, SHORT_REPLY);
        return reply;
    case fault_kind::none:
        break;
    }
    return reply;
}

} // namespace

module_state start_module(const module_settings& settings) {
    module_state module;
    module.settings = settings;
    module.flash.fill(0xFF);
    restart_in(module, settings.start_mode);
    return module;
}

response handle_request(module_state& module, std::span<const std::uint8_t> request) {
    ++module.requests;
    const std::uint16_t command = request.size() >= 2 ? word_at(request, 0) : 0;
    module.log.push_back({module.mode, command, word_at(request, 1), request.size()});

    const fault_kind fault = fault_for(module, command);
    if (fault == fault_kind::vanish) {
        module.gone = true;
    }
    if (fault == fault_kind::none || fault == fault_kind::wrong_code ||
        fault == fault_kind::empty_reply || fault == fault_kind::one_byte ||
        fault == fault_kind::short_reply) {
        // The module does the work; only its answer is spoiled.
        return faulty(fault, answer(module, command, request));
    }
    return faulty(fault, response{});
}

} // namespace kald12_model
