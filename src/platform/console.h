// The program's edge to the console and the clock. The program links the real implementations;
// tests link their own, so that the dialogue can be scripted and no test sleeps.
#pragma once

#include "platform/format_check.h"

// Formatted text to standard output. At a terminal it is visible when the call returns.
void console_print(const char* format, ...) PRINTF_FORMAT(1, 2);
// The last whole line printed so far, without its line end; empty before the first.
const char* console_last_line();
// Reads one character from standard input and ignores it; returns at once at end of input.
void wait_for_character();
// Blocks for the given number of milliseconds.
void pause_ms(int milliseconds);
