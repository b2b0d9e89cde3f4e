// The station's wait on POSIX: epoll on Linux, where the wait costs what is ready and not what
// is watched; poll elsewhere. Standard input that cannot be watched (a plain file, the null
// device) never blocks a read: the station reads it at once instead.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"
#include "platform/station_wait.h"

#ifdef __linux__
#include <sys/epoll.h>
#else
#include <poll.h>
#endif

namespace {

constexpr std::size_t PROBLEM_SIZE = 256;
// The wakeup's bytes taken per read while any are left; their number is of no account.
constexpr std::size_t WAKEUP_DRAIN_SIZE = 64;
std::array<char, PROBLEM_SIZE> problem{};
bool input_watched = false;

#ifdef __linux__
int epoll_descriptor = -1;
constexpr std::size_t MOST_READY = 128;
#else
// Every unit's two streams, the keys, the interruptions and the USB library's few.
constexpr std::size_t MOST_WATCHED = 128;
struct watched_source {
    int descriptor;
    std::uint32_t token;
};
std::array<watched_source, MOST_WATCHED> watched{};
std::size_t watched_count = 0;
#endif

// Adds the descriptor; false when the system cannot watch it (errno says why).
bool add(int descriptor, std::uint32_t token) {
#ifdef __linux__
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = token;
    return epoll_ctl(epoll_descriptor, EPOLL_CTL_ADD, descriptor, &event) == 0;
#else
    if (watched_count == watched.size()) {
        errno = ENOSPC;
        return false;
    }
    watched[watched_count++] = {descriptor, token};
    return true;
#endif
}

} // namespace

bool station_supported() {
    return true;
}

bool start_station_wait() {
    // Each interruption is a step the station takes (no new units, the units interrupted, the
    // end at once): none ends it by itself.
    count_interruptions_only();
#ifdef __linux__
    epoll_descriptor = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_descriptor < 0) {
        const char* reason = std::strerror(errno); // NOLINT(concurrency-mt-unsafe): one thread
        // A reason longer than the room is cut short: its beginning says enough.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
        static_cast<void>(std::snprintf(problem.data(), problem.size(), "epoll: %s", reason));
        return false;
    }
#endif
    return true;
}

const char* station_wait_problem() {
    return problem.data();
}

void stop_station_wait() {
#ifdef __linux__
    if (epoll_descriptor >= 0) {
        close(epoll_descriptor);
        epoll_descriptor = -1;
    }
#else
    watched_count = 0;
#endif
}

void watch_descriptor(int descriptor, std::uint32_t token) {
    if (descriptor >= 0) {
        static_cast<void>(add(descriptor, token));
    }
}

void forget_descriptor(int descriptor) {
    if (descriptor < 0) {
        return;
    }
#ifdef __linux__
    epoll_ctl(epoll_descriptor, EPOLL_CTL_DEL, descriptor, nullptr);
#else
    const auto sources = std::span(watched).first(watched_count);
    const auto found = std::ranges::find(sources, descriptor, &watched_source::descriptor);
    if (found != sources.end()) {
        *found = sources.back();
        --watched_count;
    }
#endif
}

bool watch_standard_input(std::uint32_t token) {
    input_watched = add(STDIN_FILENO, token);
    return input_watched;
}

void forget_standard_input() {
    if (input_watched) {
        forget_descriptor(STDIN_FILENO);
        input_watched = false;
    }
}

void watch_interruptions(std::uint32_t token) {
    watch_descriptor(interruption_wakeup_descriptor(), token);
}

std::size_t wait_for_station_events(std::span<std::uint32_t> ready, int timeout_ms) {
#ifdef __linux__
    std::array<epoll_event, MOST_READY> events{};
    const int room = static_cast<int>(std::min(ready.size(), events.size()));
    const int got = epoll_wait(epoll_descriptor, events.data(), room, timeout_ms);
    if (got <= 0) {
        return 0; // the time-out, or a signal: the caller looks at the interruptions anyway
    }
    const auto count = static_cast<std::size_t>(got);
    for (std::size_t index = 0; index < count; ++index) {
        ready[index] = events[index].data.u32;
    }
    return count;
#else
    std::array<pollfd, MOST_WATCHED> polled{};
    for (std::size_t index = 0; index < watched_count; ++index) {
        polled[index] = {watched[index].descriptor, POLLIN, 0};
    }
    const int got = poll(polled.data(), watched_count, timeout_ms);
    std::size_t count = 0;
    for (std::size_t index = 0; got > 0 && index < watched_count && count < ready.size(); ++index) {
        if (polled[index].revents != 0) {
            ready[count++] = watched[index].token;
        }
    }
    return count;
#endif
}

int take_interruptions() {
    const int wakeup = interruption_wakeup_descriptor();
    std::array<char, WAKEUP_DRAIN_SIZE> drained{};
    while (wakeup >= 0 && read(wakeup, drained.data(), drained.size()) > 0) {
    }
    return interruptions_recorded();
}
