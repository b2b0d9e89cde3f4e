// Standard output on POSIX, written with write(2) as each print is made: nothing is held in a
// buffer, so a terminal shows each progress mark as its block is written, a pipe shows the
// dialogue as it happens, and a run that is killed leaves its log complete up to that moment.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include "platform/console.h"
#include "platform/standard_streams.h"

namespace {

// Longer than any line of the program; a longer text would be cut short.
constexpr std::size_t PRINT_BUFFER_SIZE = 512;
constexpr std::string_view OUTPUT_LOST_NOTICE = "kald12-update: the output could not be written\n";

// Set once a write failed (a full disk, a reader gone, a terminal hung up). From then on the
// run goes on without output: the module's update matters more than its log.
bool output_lost = false;
bool loss_told = false;

// Returns false when the text could not be written in full.
bool write_all(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(descriptor, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

// printf-style on purpose: every message is a format string the compiler checks against its
// arguments (the format attribute in console.h).
void console_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    if (output_lost) {
        return;
    }
    std::array<char, PRINT_BUFFER_SIZE> text{};
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    if (length > 0) {
        const auto size = std::min(static_cast<std::size_t>(length), text.size() - 1);
        output_lost = !write_all(STDOUT_FILENO, std::string_view(text.data(), size));
    }
}

void finish_output() {
    if (output_lost && !loss_told) {
        loss_told = true;
        // Standard error that cannot be written either leaves nobody to tell.
        static_cast<void>(write_all(STDERR_FILENO, OUTPUT_LOST_NOTICE));
    }
}
