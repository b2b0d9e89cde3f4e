// What a failed check of the C++ library does in this program. The build keeps the library's
// checks on (_GLIBCXX_ASSERTIONS: the bounds of std::array and std::span, among others), and a
// failed one calls this function. The C++ runtime library has one of its own, the only thing of
// it the program would use: defined here, the program does not load that library at all, which
// saves a millisecond of every start and over a mebibyte of memory. It reports as the library's
// does, then aborts.
#include <cstdio>
#include <cstdlib>

// NOLINTBEGIN(cert-dcl58-cpp,bugprone-reserved-identifier): the C++ library's own hook, declared
// in <bits/c++config.h>, defined by the program in its place.
namespace std {
void __glibcxx_assert_fail(const char* file, int line, const char* function,
                           const char* condition) noexcept {
    if (file != nullptr && function != nullptr && condition != nullptr) {
        static_cast<void>(std::fprintf(stderr, "%s:%d: %s: Assertion '%s' failed.\n", file, line,
                                       function, condition));
    } else if (function != nullptr) {
        static_cast<void>(std::fprintf(stderr, "%s: Undefined behavior detected.\n", function));
    }
    std::abort();
}
} // namespace std
// NOLINTEND(cert-dcl58-cpp,bugprone-reserved-identifier)
