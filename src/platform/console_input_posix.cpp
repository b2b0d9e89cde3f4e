// Standard input on POSIX. The program reads into a buffer of its own rather than through
// stdio, so that a wait can poll standard input and the interruption pipe together: at a
// terminal read() returns one line, whose characters then answer one wait each.
#include <array>
#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/interruption_wakeup.h"

namespace {

// Longer than any line an operator types at these prompts; a longer one is read in parts.
constexpr std::size_t INPUT_BUFFER_SIZE = 256;

std::array<char, INPUT_BUFFER_SIZE> input{};
std::size_t input_next = 0; // the next character not yet taken
std::size_t input_end = 0;  // behind the last character read
bool input_ended = false;   // read() found the end of input, or input that cannot be read

// Blocks until standard input has something for read() (data, its end, an error) or until an
// interruption is pending. Returns false for the interruption.
bool input_ready() {
    while (!pending_interruption()) {
        std::array<pollfd, 2> watched{
            {{STDIN_FILENO, POLLIN, 0}, {interruption_wakeup_descriptor(), POLLIN, 0}}};
        const int ready = poll(watched.data(), watched.size(), -1);
        if (ready < 0 && errno != EINTR) {
            return true; // poll cannot watch this input: the read will find out
        }
        if (ready > 0 && watched[0].revents != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

key_wait wait_for_character() {
    if (pending_interruption()) {
        return key_wait::interrupted;
    }
    if (input_next < input_end) {
        ++input_next;
        return key_wait::key;
    }
    while (!input_ended) {
        if (!input_ready()) {
            return key_wait::interrupted;
        }
        const ssize_t got = read(STDIN_FILENO, input.data(), input.size());
        if (got > 0) {
            input_next = 1;
            input_end = static_cast<std::size_t>(got);
            return key_wait::key;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        input_ended = true; // nobody can answer through this input any more
    }
    return key_wait::end_of_input;
}
