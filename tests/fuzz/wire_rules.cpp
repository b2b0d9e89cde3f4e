/*
 * Judges a finished run by replaying its recorded transfers, in order, through a small state
 * machine, and returns the first broken rule as text, or an empty string. A request is checked and
 * held as pending; the next read takes it up, and only a reply that passes its checks changes the
 * revision, the collected block or the count of blocks written. Once a command has failed, any
 * further request or read breaks a rule. After the last transfer, the console and the exit status
 * are compared with what the transfers achieved.
 */
#include "wire_rules.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <span>

#include "firmware/firmware_images.h"
#include "module_model.h"

namespace reply_fuzzing {
namespace {

// The module's protocol as the README and the module model describe it, written down here
// again on purpose: a wrong constant in the program must not make its own judge agree.
constexpr unsigned char OUT_ENDPOINT = 0x01;
constexpr unsigned char IN_ENDPOINT = 0x81;
constexpr unsigned int TIMEOUT_MS = 2000;
constexpr int PACKET = 64;
constexpr std::size_t BLOCK = 4096;
constexpr int BLOCKS = 40;
constexpr std::size_t DATA_HEADER = 4;
constexpr std::size_t VERSION_REPLY = 8;
constexpr std::uint16_t REPLY_CODE_MASK = 0x03FF;
constexpr std::uint16_t LOADER_FRM = 0xFF00;
constexpr std::uint16_t MODULE_VENDOR = 0x04D8;
constexpr std::uint16_t MODULE_PRODUCT = 0x3101;
// After a reset the module took: the pause, then the time the module is looked for.
constexpr long TIME_TO_COME_BACK_MS = 5000 + 10000;
using kald12_model::DATA_SEND_COMMAND;
using kald12_model::DATA_WRITE_COMMAND;
using kald12_model::REPLY_BIT;
using kald12_model::RESET_COMMAND;
using kald12_model::VERSION_COMMAND;

using byte_span = std::span<const std::uint8_t>;

// The index counts words, not bytes: index 1 reads bytes 2 and 3, so 34 12 there gives 0x1234.
// Bytes past the end read as 0, which lets callers pass requests and records of any length.
std::uint16_t word_at(byte_span bytes, std::size_t index) {
    const std::size_t at = 2 * index;
    const auto low = at < bytes.size() ? bytes[at] : 0;
    const auto high = at + 1 < bytes.size() ? bytes[at + 1] : 0;
    return static_cast<std::uint16_t>(low | (high << 8));
}

// Null for any other revision, 0 included. That breaks a rule only if a block is then written.
const std::array<std::uint8_t, IMAGE_SIZE>* image_for(std::uint16_t revision) {
    if (revision == 0x0101) {
        return &image_hw_1_1;
    }
    if (revision == 0x0102) {
        return &image_hw_1_2;
    }
    return nullptr;
}

// Everything the judge remembers from one transfer to the next. The pending request is a view into
// the recorded transfer, not a copy, so the records must outlive this state.
struct wire_state {
    std::uint16_t revision = 0;              // as the module last reported it
    bool command_failed = false;             // no request may follow
    std::optional<byte_span> pending;        // the answered request awaiting its reply
    std::array<std::uint8_t, BLOCK> block{}; // chunks checked since the last write
    // Marks which bytes of the block were sent since the last write. The block itself is not
    // cleared after a write, so without these marks old bytes could pass for new ones.
    std::bitset<BLOCK> filled;
    int blocks_written = 0;
    // Given the bus: the module to serve (none: no module at the start), and the devices that
    // took a reset, each with the time it did.
    const fake_usb::bus_script* bus = nullptr;
    std::optional<std::size_t> module;
    // The address is kept beside the plug so that a transfer to the same plug at a new address is
    // not held against the reset.
    struct reset_device {
        std::size_t plug;
        std::uint8_t address;
        long at_ms;
    };
    std::vector<reset_device> resets;
};

// Returns an index into the script's devices, the same numbering as a transfer's plug. Devices
// with an unreadable descriptor are passed over, so a later module can be the first one that
// counts.
std::optional<std::size_t> first_module_listed(const fake_usb::bus_script& bus) {
    for (std::size_t plug = 0; plug < bus.devices.size(); ++plug) {
        const fake_usb::plugged_device& device = bus.devices[plug];
        // Pulled out at time 0: gone before the first look at the bus.
        const bool there = device.arrives_ms <= 0 && device.pulled_out_ms != 0;
        if (there && !device.descriptor_fails && device.vendor == MODULE_VENDOR &&
            device.product == MODULE_PRODUCT) {
            return plug;
        }
    }
    return std::nullopt;
}

std::string on_the_bus(const wire_state& state, const fake_usb::transfer& transfer) {
    if (state.bus == nullptr) {
        return "";
    }
    if (!state.module) {
        return "a transfer with no module found at the start";
    }
    if (transfer.plug != *state.module) {
        return "a transfer to a device other than the module found";
    }
    // A reset taken at 3000 ms bars transfers to that plug and address until 18000 ms; one at
    // exactly 18000 ms is allowed.
    for (const auto& reset : state.resets) {
        if (reset.plug == transfer.plug && reset.address == transfer.address &&
            transfer.at_ms < reset.at_ms + TIME_TO_COME_BACK_MS) {
            return "a transfer to the device that took a reset, before its time to come back";
        }
    }
    return "";
}

// The request's own layout, whatever its fate on the wire.
std::string malformed(byte_span request) {
    const std::uint16_t command = word_at(request, 0);
    const std::size_t size = request.size();
    if (command == VERSION_COMMAND || command == RESET_COMMAND) {
        return size == 2 ? "" : "a version or reset request that is not 2 bytes";
    }
    if (command == DATA_WRITE_COMMAND) {
        return size == DATA_HEADER ? "" : "a data-write request that is not 4 bytes";
    }
    if (command == DATA_SEND_COMMAND) {
        if (size < DATA_HEADER) {
            return "a data-send request without its offset";
        }
        // With offset 4090, a request of 10 bytes carries 6 data bytes and ends at 4096, which
        // fits; offset 4091 would not. This check also keeps the later copy into the block within
        // its bounds.
        const std::size_t end = word_at(request, 1) + (size - DATA_HEADER);
        return end <= BLOCK ? "" : "a data chunk reaching past its block";
    }
    return "a request that is none of the loader's commands";
}

std::string on_request(wire_state& state, const fake_usb::transfer& out) {
    if (out.length > PACKET || out.length < 0) {
        return "a request longer than 64 bytes";
    }
    if (state.command_failed) {
        return "a request after a failed command";
    }
    if (state.pending) {
        return "a request while the one before still awaits its reply";
    }
    if (auto fault = malformed(out.bytes); !fault.empty()) {
        return fault;
    }
    // A reset gets no reply, so it never becomes pending. A reset that fails to go out neither
    // counts as a failed command nor starts the waiting time.
    const bool answered = word_at(out.bytes, 0) != RESET_COMMAND;
    // A request the module took only in part was not sent, whatever libusb's result says.
    const bool sent = out.result == 0 && out.transferred == out.length;
    if (answered && !sent) {
        state.command_failed = true;
    } else if (answered) {
        state.pending = byte_span(out.bytes);
    } else if (sent) {
        state.resets.push_back({out.plug, out.address, out.at_ms});
    }
    return "";
}

// The reply lands in the request's own record: bytes the module did not send keep what the
// request held there, and the rest of the record is zero. Only its first words are read.
constexpr std::size_t RECORD_WORDS_READ = 4;
// For a 4-byte request answered with 2 bytes, bytes 0 and 1 come from the reply, 2 and 3 from the
// request, and 4 to 7 are zero.
std::array<std::uint8_t, 2 * RECORD_WORDS_READ> reply_as_read(byte_span request,
                                                              byte_span received) {
    std::array<std::uint8_t, 2 * RECORD_WORDS_READ> record{};
    for (std::size_t index = 0; index < record.size(); ++index) {
        if (index < received.size()) {
            record.at(index) = received[index];
        } else if (index < request.size()) {
            record.at(index) = request[index];
        }
    }
    return record;
}

// Applies what an accepted reply confirms. Chunks are collected here rather than when they are
// sent, so data whose reply failed never counts towards a block.
std::string on_checked_reply(wire_state& state, byte_span request, byte_span record) {
    const std::uint16_t command = word_at(request, 0);
    // A version word of 0xFF00 or above comes from the loader and leaves the revision as it was,
    // either from an earlier reply or from the command line.
    if (command == VERSION_COMMAND && word_at(record, 1) < LOADER_FRM) {
        state.revision = word_at(record, 3); // the application firmware reports its revision
    } else if (command == DATA_SEND_COMMAND) {
        const std::size_t offset = word_at(request, 1);
        for (std::size_t index = DATA_HEADER; index < request.size(); ++index) {
            state.block.at(offset + index - DATA_HEADER) = request[index];
            state.filled.set(offset + index - DATA_HEADER);
        }
    } else if (command == DATA_WRITE_COMMAND) {
        const int number = word_at(request, 1);
        const auto* image = image_for(state.revision);
        // Blocks must come as 0, 1, 2 and so on up to 39, with no repeats or gaps. The second test
        // refuses a block 40 after a complete update, before the image is indexed with it.
        if (number != state.blocks_written || number >= BLOCKS) {
            return "a block written out of order";
        }
        if (image == nullptr) {
            return "a block written for a revision without an image";
        }
        // Block 2, for example, is compared with the 4096 image bytes starting at 8192.
        const auto expected = byte_span(*image).subspan(number * BLOCK, BLOCK);
        if (!state.filled.all() || !std::ranges::equal(state.block, expected)) {
            return "a block written that is not the image's block for the module's revision";
        }
        ++state.blocks_written;
        state.filled.reset();
    }
    return "";
}

std::string on_reply(wire_state& state, const fake_usb::transfer& in) {
    if (in.length > PACKET || in.length < 0) {
        return "a read longer than one 64-byte packet";
    }
    if (!state.pending) {
        return state.command_failed ? "a read after a failed command"
                                    : "a read with no answered request before it";
    }
    const byte_span request = *state.pending;
    // Cleared before the outcome is known, so each request allows one read, whether that read
    // succeeds or not.
    state.pending.reset();
    if (in.result != 0) {
        // A failed read is no broken rule in itself; it only forbids what would follow. The same
        // goes for a reply that fails the checks below.
        state.command_failed = true;
        return "";
    }
    const auto record = reply_as_read(request, in.bytes);
    const std::uint16_t command = word_at(request, 0);
    // Only the low ten bits of the reply's first word are compared; the upper six may hold
    // anything.
    const bool code_checks = (word_at(record, 0) & REPLY_CODE_MASK) == (command | REPLY_BIT);
    // The revision sits in word 3, bytes 6 and 7, so a shorter version reply would have it read
    // from filler instead of from the module.
    const bool long_enough = command != VERSION_COMMAND || in.bytes.size() >= VERSION_REPLY;
    if (!code_checks || !long_enough) {
        state.command_failed = true;
        return "";
    }
    return on_checked_reply(state, request, record);
}

// The bus rules come first, so a transfer to the wrong device is reported as that and never
// changes the protocol state.
std::string on_transfer(wire_state& state, const fake_usb::transfer& transfer) {
    if (auto broken = on_the_bus(state, transfer); !broken.empty()) {
        return broken;
    }
    if (transfer.timeout != TIMEOUT_MS) {
        return "a transfer without its 2000 ms time-out";
    }
    if (transfer.endpoint == OUT_ENDPOINT) {
        return on_request(state, transfer);
    }
    if (transfer.endpoint == IN_ENDPOINT) {
        return on_reply(state, transfer);
    }
    return "a transfer on an endpoint the module does not have";
}

std::string found_line(const fake_usb::bus_script& bus, std::size_t module) {
    const fake_usb::plugged_device& device = bus.devices.at(module);
    return "Found KALD12 (" + std::to_string(device.bus) + ":" + std::to_string(device.address) +
           ")\n";
}

std::string at_the_end(const wire_state& state, const std::string& console, int status) {
    // A console without any "Found" line passes, since a run may end before printing one. Only a
    // line naming another device breaks the rule.
    if (state.bus != nullptr && state.module &&
        console.find(found_line(*state.bus, *state.module)) == std::string::npos &&
        console.find("Found KALD12") != std::string::npos) {
        return "a \"Found\" line that does not name the first module listed";
    }
    // Counts stars anywhere on the console, so any other text containing one would upset the
    // tally.
    if (std::ranges::count(console, '*') != state.blocks_written) {
        return "a number of stars other than the number of blocks written";
    }
    // Holds in both directions: 39 blocks with status 0 and 40 blocks with status 1 each break the
    // rule.
    if ((status == 0) != (state.blocks_written == BLOCKS)) {
        return status == 0 ? "exit status 0 without all 40 blocks written"
                           : "all 40 blocks written, but an exit status other than 0";
    }
    if (status != 0 && status != 1 && status != 255) {
        return "an exit status other than 0, 1 and 255";
    }
    if (console.empty() || console.back() != '\n') {
        return "a run that does not end with a whole line on the console";
    }
    return "";
}

} // namespace

// The revision starts as the command line states it, so a module that only ever answers from its
// loader is judged against that image. A null bus leaves out the bus rules and the "Found" check.
std::string first_broken_rule(const finished_run& run) {
    wire_state state;
    state.revision = run.command_line_revision;
    state.bus = run.bus;
    if (run.bus != nullptr) {
        state.module = first_module_listed(*run.bus);
    }
    for (const fake_usb::transfer& transfer : run.transfers) {
        if (auto broken = on_transfer(state, transfer); !broken.empty()) {
            return broken;
        }
    }
    return at_the_end(state, run.console, run.exit_status);
}

} // namespace reply_fuzzing
