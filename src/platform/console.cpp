#include "platform/console.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "platform/terminal.h"

namespace {

// The last whole line printed and the line being printed now, for the run's record. Longer
// lines are cut short there; no line of the program comes near the size.
constexpr std::size_t LINE_SIZE = 256;
std::array<char, LINE_SIZE> last_line{};
std::array<char, LINE_SIZE> current_line{};
std::size_t current_length = 0;

void remember(std::string_view text) {
    for (const char c : text) {
        if (c == '\n') {
            current_line[std::min(current_length, LINE_SIZE - 1)] = '\0';
            last_line = current_line;
            current_length = 0;
        } else if (current_length + 1 < LINE_SIZE) {
            current_line[current_length++] = c;
        }
    }
}

// At a terminal every print is flushed before it returns, so that each progress mark shows the
// moment its block is written. Redirected output stays buffered and is written out at exit.
bool output_is_terminal() {
    static const bool terminal = standard_output_is_terminal();
    return terminal;
}

} // namespace

// printf-style on purpose: every message is a format string the compiler checks against its
// arguments (the format attribute in console.h).
void console_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    std::array<char, LINE_SIZE> text{};
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    std::vprintf(format, arguments);
    static_cast<void>(std::vsnprintf(text.data(), text.size(), format, copy));
    va_end(copy);
    va_end(arguments);
    remember(text.data());
    if (output_is_terminal()) {
        // A console that cannot be written to leaves nobody to tell, and the update goes on.
        static_cast<void>(std::fflush(stdout));
    }
}

void wait_for_character() {
    static_cast<void>(std::getchar());
}

const char* console_last_line() {
    return last_line.data();
}
