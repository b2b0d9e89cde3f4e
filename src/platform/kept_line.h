// Shared by this folder's interruption files only: the line kept for a second interruption
// (platform/interruption.h), read where the second one ends the process, and the notice that a
// second one stops the program at once.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Said on standard error a second after a first interruption that the program has not honoured
// yet.
extern const std::string_view SECOND_INTERRUPTION_NOTICE;

// Copies the last line kept whole into the buffer (KEPT_LINE_SIZE bytes) and returns its length.
// Async-signal-safe and lock-free: it may run in a signal handler that interrupted a keeping, or
// on another thread than the one keeping.
std::size_t copy_kept_line(std::span<char> into);
