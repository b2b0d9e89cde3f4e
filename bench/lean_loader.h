// A lean stand-in for libusb that answers like the module's loader, for timing the program's own
// code. Unlike the scripted libusb of the unit tests it records nothing and allocates nothing:
// each bulk transfer costs a few comparisons and one copy of at most 64 bytes, so what a
// benchmark measures is the program, not the stand-in.
#pragma once

#include <cstdint>

namespace lean_loader {

// What the stand-in saw since the last reset_counts(). Plain counters, cheap enough to keep on
// in every timed loop.
struct transfer_counts {
    std::int64_t out_transfers = 0;
    std::int64_t in_transfers = 0;
    std::int64_t bytes_sent = 0;  // bytes of all OUT transfers, as on the wire
    std::int64_t data_sends = 0;  // answered data-send requests
    std::int64_t data_writes = 0; // answered data-write requests
    std::int64_t unanswered = 0;  // IN transfers with no reply ready: a fault of the caller
};

const transfer_counts& counts();
void reset_counts();

// The handle the program's exchanges use while a benchmark runs.
void open_loader();

} // namespace lean_loader
