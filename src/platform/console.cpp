#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

#include "platform/terminal.h"

namespace {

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
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    if (output_is_terminal()) {
        // A console that cannot be written to leaves nobody to tell, and the update goes on.
        static_cast<void>(std::fflush(stdout));
    }
}

void wait_for_character() {
    static_cast<void>(std::getchar());
}
