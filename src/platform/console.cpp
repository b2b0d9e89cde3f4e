#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

// At a terminal every print is flushed before it returns, so that each progress mark shows the
// moment its block is written. Redirected output stays buffered and is written out at exit.
bool output_is_terminal() {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

} // namespace

void console_print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    if (output_is_terminal()) {
        std::fflush(stdout);
    }
}

void wait_for_character() {
    static_cast<void>(std::getchar());
}
