#include "messages.h"

#include <cstdarg>

namespace kald12_emu {
namespace {

void write_line(const message_log& log, const char* format, std::va_list args) {
    // One write per line, so that lines of the emulator's threads never interleave.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::fprintf(log.out, "%s: %s\n", log.name, text);
    std::fflush(log.out);
}

} // namespace

void say(const message_log& log, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    write_line(log, format, args);
    va_end(args);
}

void tell(const message_log& log, const char* format, ...) {
    if (!log.verbose) {
        return;
    }
    std::va_list args;
    va_start(args, format);
    write_line(log, format, args);
    va_end(args);
}

} // namespace kald12_emu
