// Where each exchange of an update falls in the run, for tests that put a fault or a scripted
// reply at one exchange. Bulk transfers are counted from 1 over the whole run, as the scripted
// libusb counts them; requests are counted from 1 as the module receives them.
#pragma once

namespace transfer_positions {

// A complete write: 40 blocks, each 69 data sends and one data write.
constexpr int BLOCKS = 40;
constexpr int CHUNKS_PER_BLOCK = 69;
constexpr int DATA_WRITE_CHUNK = CHUNKS_PER_BLOCK; // a block's write counted as its chunk 69
constexpr int EXCHANGES_PER_BLOCK = CHUNKS_PER_BLOCK + 1;
constexpr int WRITE_EXCHANGES = BLOCKS * EXCHANGES_PER_BLOCK;

// A pass of a module in its application firmware: the version exchange and the reset.
constexpr int OPERATIVE_PASS_REQUESTS = 2;
constexpr int OPERATIVE_PASS_TRANSFERS = 3;
// A pass of a module in its loader: the version exchange, the write, the final reset.
constexpr int LOADER_PASS_REQUESTS = 1 + WRITE_EXCHANGES + 1;
constexpr int LOADER_PASS_TRANSFERS = 2 + (2 * WRITE_EXCHANGES) + 1;

// The request of chunk `chunk` of block `block` (chunk 69: the block's data write), counted
// within a loader pass.
constexpr int write_request(int block, int chunk) {
    return 1 + (block * EXCHANGES_PER_BLOCK) + chunk + 1;
}
// The bulk transfer that carries that request, counted within a loader pass; its reply is the
// next one.
constexpr int write_transfer(int block, int chunk) {
    return 2 + (2 * ((block * EXCHANGES_PER_BLOCK) + chunk)) + 1;
}
// The loader pass's final reset.
constexpr int FINAL_RESET_REQUEST = LOADER_PASS_REQUESTS;
constexpr int FINAL_RESET_TRANSFER = LOADER_PASS_TRANSFERS;

static_assert(write_transfer(0, 0) == 3 && write_transfer(1, 0) == 3 + 140);
static_assert(FINAL_RESET_TRANSFER == 2 + (40 * 140) + 1);

} // namespace transfer_positions
