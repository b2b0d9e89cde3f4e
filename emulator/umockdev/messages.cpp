#include "messages.h"

#include <cstdarg>

namespace kald12_umockdev {
namespace {

void write_line(std::FILE* out, const char* format, std::va_list args) {
    // One write per line, so that lines of the two threads never interleave.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(out, "kald12-emu: %s\n", text);
    std::fflush(out);
}

} // namespace

void say(const message_log& log, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    write_line(log.out, format, args);
    va_end(args);
}

void tell(const message_log& log, const char* format, ...) {
    if (!log.verbose) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    write_line(log.out, format, args);
    va_end(args);
}

} // namespace kald12_umockdev
