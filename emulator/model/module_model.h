// A model of the KALD12 module as seen from its bulk endpoints: the application firmware that
// answers the version command and restarts on a reset, and the loader that assembles blocks
// from data-send chunks and writes them to flash. Transports (a scripted libusb for the unit
// tests, umockdev for the emulator) feed it requests and carry out what it answers.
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
    std::uint16_t app_frm = 0x0103;
    std::uint16_t app_io = 0x0100;
    std::uint16_t app_hw = 0x0101;
    std::uint16_t loader_frm = 0xFF00;
    std::uint16_t loader_io = 0x0100;
    std::uint16_t loader_hw = 0x0101;
    // Resets of the application firmware are counted from 1; from this one on, the display
    // counts as held touched and the module restarts in its loader. 0: never.
    int touch_from_reset = 1;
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
    int resets = 0;
    int blocks_written = 0; // data writes taken since the loader started
    int chunks_since_write = 0;
    bool gone = false;
    std::vector<request_record> log;
};

module_state start_module(const module_settings& settings);

enum class outcome {
    reply,   // answer with the bytes given
    silence, // nothing to answer: the host's read times out
    stall,   // the IN endpoint stalls
    vanish,  // the module leaves the bus and does not come back
    restart, // the module leaves the bus and comes back, in the mode given
};

struct response {
    outcome what = outcome::silence;
    std::array<std::uint8_t, MAX_PACKET> bytes{};
    std::size_t length = 0;
};

// Takes one request from the bulk OUT endpoint and says what the module does about it.
response handle_request(module_state& module, std::span<const std::uint8_t> request);

} // namespace kald12_model
