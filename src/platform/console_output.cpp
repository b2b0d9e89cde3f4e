// Standard output, written with write(2) as each print is made: nothing is held in a buffer, so
// a terminal shows each progress mark as its block is written, a pipe shows the dialogue as it
// happens, and a run that is killed leaves its log complete up to that moment. The Windows C
// runtime has the same write() on its descriptors, which ends lines CR LF in text mode.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <unistd.h>

#include "platform/console.h"
#include "platform/said_lines.h"
#include "platform/standard_streams.h"

namespace {

// Longer than any line of the program, and room for as much of a line as the record keeps; a
// longer text goes out through the C library.
constexpr std::size_t PRINT_BUFFER_SIZE = SAID_LINE_SIZE + 1;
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
    std::array<char, PRINT_BUFFER_SIZE> text{};
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    if (length <= 0) {
        va_end(again);
        return;
    }
    const std::string_view format_text = format;
    if (static_cast<std::size_t>(length) < text.size()) {
        const std::string_view printed(text.data(), static_cast<std::size_t>(length));
        // The record of the run keeps the lines also when nobody can read them.
        note_said(said_stream::output, printed);
        if (!output_lost) {
            output_lost = !write_all(STDOUT_FILENO, printed);
        }
    } else {
        // A text longer than the buffer (the help, a line with a very long name in it): the
        // record keeps its beginning, and the C library formats it onto standard output,
        // leaving nothing in its buffer.
        note_cut_said(said_stream::output, std::string_view(text.data(), text.size() - 1),
                      format_text.ends_with('\n'));
        if (!output_lost) {
            output_lost =
                std::vfprintf(stdout, format, again) != length || std::fflush(stdout) != 0;
        }
    }
    va_end(again);
}

void console_write(std::string_view text) {
    if (!output_lost) {
        output_lost = !write_all(STDOUT_FILENO, text);
    }
}

void finish_output() {
    if (output_lost && !loss_told) {
        loss_told = true;
        // Standard error that cannot be written either leaves nobody to tell.
        static_cast<void>(write_all(STDERR_FILENO, OUTPUT_LOST_NOTICE));
    }
}
