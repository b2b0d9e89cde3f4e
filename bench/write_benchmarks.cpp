// The program's own cost per exchange, measured through a stand-in loader that answers at once:
// a complete write, one data-send exchange, and the stand-in alone making the same transfers,
// which is the part of the first two figures that is not the program's.
#include <array>
#include <cstdio>
#include <span>

#include <benchmark/benchmark.h>
#include <libusb.h>

#include "firmware/firmware_images.h"
#include "heap_counter.h"
#include "lean_loader.h"
#include "loader/loader.h"
#include "update/program_device.h"

namespace {

// A complete write: 40 blocks of 69 data sends and one data write.
constexpr int BLOCKS = static_cast<int>(IMAGE_SIZE) / BLOCK_SIZE;
constexpr int CHUNKS_PER_BLOCK = (BLOCK_SIZE + CHUNK_SIZE - 1) / CHUNK_SIZE;
constexpr int WRITE_EXCHANGES = BLOCKS * (CHUNKS_PER_BLOCK + 1);
static_assert(WRITE_EXCHANGES == 2800);
// A data write carries the command word and the block number.
constexpr int DATA_WRITE_SIZE = 4;

// Runs one call and adds the heap allocations made during it, and only during it: the
// benchmark library allocates for itself at the start and end of a timed loop.
template <typename Call>
bool counting_allocations(std::int64_t& allocations, Call call) {
    const std::int64_t before = heap_allocations();
    const bool done = call();
    allocations += heap_allocations() - before;
    return done;
}

// The figures of one benchmark, per iteration, from the stand-in's counters: bytes sent on the
// wire, exchanges, CPU time per exchange and heap allocations. A benchmark whose calls failed
// is stopped with an error, since a failing path measures nothing worth knowing.
void report(benchmark::State& state, std::int64_t allocations, bool all_done) {
    const auto& seen = lean_loader::counts();
    if (!all_done || seen.unanswered != 0) {
        state.SkipWithError("a call failed: the benchmark left the path it measures");
        return;
    }
    using benchmark::Counter;
    const auto exchanges = static_cast<double>(seen.in_transfers);
    state.SetBytesProcessed(seen.bytes_sent);
    state.counters["bytes_sent"] =
        Counter(static_cast<double>(seen.bytes_sent), Counter::kAvgIterations);
    state.counters["exchanges"] = Counter(exchanges, Counter::kAvgIterations);
    state.counters["cpu_per_exchange"] = Counter(exchanges, Counter::kIsRate | Counter::kInvert);
    state.counters["heap_allocations"] =
        Counter(static_cast<double>(allocations), Counter::kAvgIterations);
}

// Every benchmark starts on a freshly opened loader with its counters at zero.
void start_on_loader() {
    lean_loader::open_loader();
    lean_loader::reset_counts();
}

// The loader pass of an update as the program makes it: the version exchange, the 2,800
// exchanges of the write, and the final reset.
void complete_write(benchmark::State& state) {
    start_on_loader();
    hw_revision = HW_REV_1_1;
    std::int64_t allocations = 0;
    bool all_done = true;
    for (auto _ : state) {
        all_done = counting_allocations(
                       allocations, [] { return program_device() == program_result::written; }) &&
                   all_done;
    }
    const auto writes = static_cast<std::int64_t>(state.iterations());
    const auto& seen = lean_loader::counts();
    all_done = all_done && seen.data_sends + seen.data_writes == WRITE_EXCHANGES * writes;
    report(state, allocations, all_done);
}
BENCHMARK(complete_write);

// One data-send exchange with a whole chunk, the exchange that makes up 69 of every 70.
void data_send_exchange(benchmark::State& state) {
    start_on_loader();
    const auto chunk = std::span(image_hw_1_1).first<CHUNK_SIZE>();
    std::int64_t allocations = 0;
    bool all_done = true;
    for (auto _ : state) {
        all_done =
            counting_allocations(allocations, [&chunk] { return cmd_data_send(0, chunk); }) &&
            all_done;
    }
    report(state, allocations, all_done);
}
BENCHMARK(data_send_exchange);

usb_packet request(std::uint16_t command, int count) {
    usb_packet packet{};
    set_packet_word(packet, 0, command);
    packet.count = count;
    return packet;
}

bool stand_in_exchange(usb_packet& packet, std::array<unsigned char, PACKET_SIZE>& reply) {
    int transferred = 0;
    return libusb_bulk_transfer(device_handle, EP_OUT, packet.payload.data(), packet.count,
                                &transferred, USB_TIMEOUT_MS) == 0 &&
           libusb_bulk_transfer(device_handle, EP_IN, reply.data(), PACKET_SIZE, &transferred,
                                USB_TIMEOUT_MS) == 0;
}

// The stand-in alone: the 5,600 bulk transfers of a write made straight to it, with requests
// built once beforehand. Taken from complete_write, it leaves the program's own share.
void stand_in_transfers(benchmark::State& state) {
    start_on_loader();
    usb_packet chunk = request(CMD_DATA_SEND, PACKET_SIZE);
    usb_packet last_chunk = request(CMD_DATA_SEND, DATA_SEND_HEADER_SIZE + BLOCK_SIZE % CHUNK_SIZE);
    usb_packet write = request(CMD_DATA_WRITE, DATA_WRITE_SIZE);
    std::array<unsigned char, PACKET_SIZE> reply{};
    const auto one_write = [&] {
        bool answered = true;
        for (int block = 0; block < BLOCKS; ++block) {
            for (int sent = 1; sent < CHUNKS_PER_BLOCK; ++sent) {
                answered = stand_in_exchange(chunk, reply) && answered;
            }
            answered = stand_in_exchange(last_chunk, reply) && answered;
            answered = stand_in_exchange(write, reply) && answered;
        }
        return answered;
    };
    std::int64_t allocations = 0;
    bool all_done = true;
    for (auto _ : state) {
        all_done = counting_allocations(allocations, one_write) && all_done;
        benchmark::DoNotOptimize(reply);
    }
    report(state, allocations, all_done);
}
BENCHMARK(stand_in_transfers);

} // namespace

// The replaced allocator must be the one in use before any figure of it is believed.
int main(int argc, char** argv) {
    if (!heap_counter_works()) {
        std::fprintf(stderr, "kald12_bench: the heap counter does not see allocations (a build "
                             "with AddressSanitizer keeps the allocator to itself)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
