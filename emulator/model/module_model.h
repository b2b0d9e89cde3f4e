// A model of the KALD12 module as seen from its bulk endpoints: the application firmware that
// answers the version command and restarts on a reset, and the loader that assembles blocks
// from data-send chunks and writes them to flash. Transports (a scripted libusb for the unit
// tests, umockdev and usbredir for the emulator) feed it requests and carry out its plan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kald12_model {

constexpr std::size_t FLASH_SIZE = 163840;
constexpr std::size_t BLOCK_BUFFER_SIZE = 4096;
constexpr std::size_t MAX_PACKET = 64;

constexpr std::uint16_t VERSION_COMMAND = 0x0001;
constexpr std::uint16_t RESET_COMMAND = 0x0002;
constexpr std::uint16_t DATA_SEND_COMMAND = 0x01F0;
constexpr std::uint16_t DATA_WRITE_COMMAND = 0x01F1;
// An answered command's reply code is its command word with this bit set.
constexpr std::uint16_t REPLY_BIT = 0x0200;

enum class module_mode { operative, loader };

enum class fault_kind {
    none,
    no_answer,   // the request is taken, no reply ever comes
    stall,       // the IN endpoint stalls instead of replying
    vanish,      // the module drops off the bus for good
    wrong_code,  // the reply carries the command word without its reply bit
    empty_reply, // a reply of 0 bytes
    one_byte,    // a reply of 1 byte
    short_reply, // a reply of 6 bytes: too short for a version reply's three words
    short_write, // the module takes only the first half of the request (rounded down)
};

// Where a fault strikes: the n-th request received (from 1), or a request of the image write,
// counted as block (data writes received so far) and chunk (data sends since the last write,
// so the write of a block is its chunk 69).
struct fault_trigger {
    fault_kind kind = fault_kind::none;
    long exchange = 0; // 0: by block and chunk instead
    int block = -1;
    int chunk = -1;
};

struct module_settings {
    module_mode start_mode = module_mode::operative;
    // The versions of a module as it leaves the factory: these fields are where they are named.
    // NOLINTBEGIN(readability-magic-numbers)
    std::uint16_t app_frm = 0x0103;
    std::uint16_t app_io = 0x0100;
    std::uint16_t app_hw = 0x0101;
    std::uint16_t loader_frm = 0xFF00;
    std::uint16_t loader_io = 0x0100;
    std::uint16_t loader_hw = 0x0101;
    // NOLINTEND(readability-magic-numbers)
    // Resets of the application firmware are counted from 1; from this one on, the display
    // counts as held touched and the module restarts in its loader. 0: never.
    int touch_from_reset = 1;
    // How long the module stays on the bus at its old address after a reset it took, answering
    // from the firmware it restarted in, before it drops off to come back at a new address.
    int leave_delay_ms = 0;
    std::vector<fault_trigger> faults;
};

struct request_record {
    module_mode mode;
    std::uint16_t command; // 0 for a request shorter than 2 bytes
    std::uint16_t argument;
    std::size_t length;
};

struct module_state {
    module_settings settings;
    module_mode mode = module_mode::operative;
    std::array<std::uint8_t, FLASH_SIZE> flash{};
    std::array<std::uint8_t, BLOCK_BUFFER_SIZE> block_buffer{};
    long requests = 0;
    int resets = 0;         // resets the application firmware took
    int loader_resets = 0;  // resets the loader took: each boots the application anew
    int blocks_written = 0; // data writes taken since the loader started
    int chunks_since_write = 0;
    std::vector<request_record> log;
};

module_state start_module(const module_settings& settings);

// How the OUT transfer that carries a request ends.
enum class out_end {
    taken,   // completed: libusb returns 0 with `taken` bytes transferred
    stalled, // the OUT endpoint stalls (libusb: pipe error); nothing was taken
};

// What the IN transfer that reads the request's reply gets, if the module is still on the bus.
enum class in_end {
    reply,   // the reply bytes, `reply_length` of them
    nothing, // no reply comes: the read times out
    stalled, // the IN endpoint stalls (libusb: pipe error)
};

// Where the module is after the request. A module that has left the bus fails every transfer and
// open from then on as a device that is gone (libusb: no device).
enum class bus_move {
    stays,
    restarts, // leaves after `leave_after_ms`, then comes back at a new address
    vanishes, // leaves as soon as the OUT has completed, and does not come back
};

// One request as the transports carry it out on the wire. Every transport (umockdev, usbredir,
// the unit tests' scripted libusb) follows it to the letter, so that a fault means the same
// whichever carries it.
struct transfer_plan {
    out_end out = out_end::taken;
    std::size_t taken = 0;
    in_end in = in_end::nothing;
    std::array<std::uint8_t, MAX_PACKET> reply{};
    std::size_t reply_length = 0;
    bus_move then = bus_move::stays;
    int leave_after_ms = 0; // for restarts: the old device stays on the bus this long
};

// Takes one request from the bulk OUT endpoint: the module does what it asks, with the fault
// that strikes it (if any), and says how the transfers go. Faults, in transfers:
//   timeout     OUT taken; no reply; the module does nothing (a reset does not restart it)
//   stall       a request with a reply: OUT taken, the IN read stalls; one without a reply (a
//               reset): the OUT stalls. The module does nothing; the endpoint is not left halted
//   vanish      OUT taken, nothing done; the module leaves the bus for good: the read after it
//               and everything later fail as on a device that is gone
//   wrong-code, empty-reply, one-byte, short-reply
//               OUT taken, the work done, the reply spoiled as named
//   short-write the OUT completes with only the first half of the request taken; the module
//               acts on that half as the request it received (and logs it so)
transfer_plan handle_request(module_state& module, std::span<const std::uint8_t> request);

} // namespace kald12_model
