// The C++ library of Debian's Emscripten (3.1.6, libc++ of LLVM 14) has std::ranges' concepts
// but none of its algorithms. The web build includes this before every source, so that the
// program's code stays as the host's compilers take it: the four algorithms it uses, as plain
// function templates over a range's begin and end. Only for that library: a later one has them,
// and this header then steps aside.
#pragma once

#include <algorithm>
#include <iterator>
#include <version>

#if !defined(__cpp_lib_ranges) && defined(__EMSCRIPTEN__)
namespace std::ranges {

template <class Range, class Output>
constexpr void copy(Range&& range, Output out) {
    std::copy(std::begin(range), std::end(range), out);
}

template <class Range, class Predicate>
constexpr bool any_of(Range&& range, Predicate predicate) {
    return std::any_of(std::begin(range), std::end(range), predicate);
}

template <class Left, class Right>
constexpr bool equal(Left&& left, Right&& right) {
    return std::equal(std::begin(left), std::end(left), std::begin(right), std::end(right));
}

template <class Left, class Right>
constexpr bool lexicographical_compare(Left&& left, Right&& right) {
    return std::lexicographical_compare(std::begin(left), std::end(left), std::begin(right),
                                        std::end(right));
}

} // namespace std::ranges
#endif
