// Counts the heap allocations of the whole process. The benchmark program replaces malloc and
// its relatives, and operator new on top of them, so that every allocation is seen once, made
// by the program's code, the C++ library or the C library alike.
#pragma once

#include <cstdint>

// Allocations made since the process started.
std::int64_t heap_allocations();

// Whether the replacements are the ones in use: allocates through operator new and through
// malloc and sees both counted. A counter that saw nothing would pass every check.
bool heap_counter_works();
