#include "platform/standard_error.h"

#include <cstdarg>
#include <cstdio>

// printf-style like console_print, for the same reason: formats checked by the compiler.
void error_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    va_list arguments;
    va_start(arguments, format);
    static_cast<void>(std::vfprintf(stderr, format, arguments));
    va_end(arguments);
    // Standard error is unbuffered; nothing is left to write out, and nobody to tell if it fails.
}
