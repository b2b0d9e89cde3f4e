// The line for a second interruption, in two slots, each guarded by its own sequence count (odd
// while it is being written): a line is written into the slot not in use, then that slot is
// published. A reader copies the published slot and takes the copy only if the slot's count was
// even and unchanged around it; otherwise it looks again. Everything is a lock-free atomic, so
// that a signal handler may read it whatever the program was doing, on any thread.
#include "platform/kept_line.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "platform/interruption.h"

namespace {

struct kept_slot {
    std::array<std::atomic<char>, KEPT_LINE_SIZE> text{};
    std::atomic<std::size_t> size{0};
    std::atomic<unsigned> sequence{0};
};

std::array<kept_slot, 2> slots{};
std::atomic<unsigned> published{0};
static_assert(std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free,
              "safe in a signal handler");

// A reader that meets a line being written this often takes nothing rather than wait.
constexpr int COPY_TRIES = 8;

} // namespace

const std::string_view SECOND_INTERRUPTION_NOTICE =
    "kald12-update: finishing the USB call under way before stopping; interrupt again to stop "
    "at once\n";

void keep_line_for_second_interruption(std::string_view line) {
    const unsigned index = (published.load(std::memory_order_relaxed) + 1) % 2;
    kept_slot& slot = std::span(slots)[index];
    const unsigned sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::span text(slot.text);
    const std::size_t size = std::min(line.size(), text.size());
    for (std::size_t at = 0; at < size; ++at) {
        text[at].store(line[at], std::memory_order_relaxed);
    }
    slot.size.store(size, std::memory_order_relaxed);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    published.store(index, std::memory_order_release);
}

std::size_t copy_kept_line(std::span<char> into) {
    for (int tries = 0; tries < COPY_TRIES; ++tries) {
        const kept_slot& slot = std::span(slots)[published.load(std::memory_order_acquire) % 2];
        const std::span text(slot.text);
        const unsigned before = slot.sequence.load(std::memory_order_acquire);
        const std::size_t size = std::min(slot.size.load(std::memory_order_relaxed), into.size());
        for (std::size_t at = 0; at < size; ++at) {
            into[at] = text[at].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (before % 2 == 0 && slot.sequence.load(std::memory_order_relaxed) == before) {
            return size;
        }
    }
    return 0;
}
