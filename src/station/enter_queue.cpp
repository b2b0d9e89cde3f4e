#include "station/enter_queue.h"

#include <algorithm>
#include <span>

void start_waiting(enter_queue& queue, std::size_t slot) {
    const auto waiting = std::span(queue.slots).first(queue.count);
    if (std::ranges::find(waiting, slot) != waiting.end() || queue.count == queue.slots.size()) {
        return;
    }
    queue.slots[queue.count++] = slot;
}

void stop_waiting(enter_queue& queue, std::size_t slot) {
    const auto waiting = std::span(queue.slots).first(queue.count);
    const auto found = std::ranges::find(waiting, slot);
    if (found == waiting.end()) {
        return;
    }
    std::copy(found + 1, waiting.end(), found);
    --queue.count;
}

std::optional<std::size_t> next_for_enter(const enter_queue& queue) {
    if (queue.count == 0) {
        return std::nullopt;
    }
    return queue.slots.front();
}

std::optional<std::size_t> take_next_for_enter(enter_queue& queue) {
    const std::optional<std::size_t> next = next_for_enter(queue);
    if (next) {
        stop_waiting(queue, *next);
    }
    return next;
}
