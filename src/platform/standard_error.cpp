#include "platform/standard_error.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/said_lines.h"

namespace {

// Room for what the record keeps of a line; the text itself goes out whole.
constexpr std::size_t NOTE_SIZE = SAID_LINE_SIZE + 1;

} // namespace

// printf-style like console_print, for the same reason: formats checked by the compiler.
void error_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    std::array<char, NOTE_SIZE> note{};
    const int length = std::vsnprintf(note.data(), note.size(), format, arguments);
    va_end(arguments);
    if (length > 0 && static_cast<std::size_t>(length) < note.size()) {
        note_said(said_stream::error,
                  std::string_view(note.data(), static_cast<std::size_t>(length)));
    } else if (length > 0) {
        note_cut_said(said_stream::error, std::string_view(note.data(), note.size() - 1),
                      std::string_view(format).ends_with('\n'));
    }
    static_cast<void>(std::vfprintf(stderr, format, again));
    va_end(again);
    // Standard error is unbuffered; nothing is left to write out, and nobody to tell if it fails.
}
