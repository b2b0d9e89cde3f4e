// The compiler's check of the program's printf-style functions against their arguments. Their
// text goes through the C library's printf family, which in a mingw-w64 build for Windows is
// mingw's own C99 implementation (with %zu and the rest): GCC checks it as gnu_printf, since its
// plain printf means Microsoft's older runtime there.
#pragma once

// NOLINTBEGIN(cppcoreguidelines-macro-usage): an attribute cannot be named any other way
#ifdef __MINGW32__
#define PRINTF_FORMAT(format_index, first_argument)                                                \
    __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define PRINTF_FORMAT(format_index, first_argument)                                                \
    __attribute__((format(printf, format_index, first_argument)))
#endif
// NOLINTEND(cppcoreguidelines-macro-usage)
