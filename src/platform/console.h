// The program's edge to the console and the clock. The program links the real implementations
// of its platform; tests link their own, so that the dialogue can be scripted and no test sleeps.
#pragma once

#include <string_view>

#include "platform/format_check.h"

// What a wait for a key met.
enum class key_wait {
    key,          // a character (at a terminal: the operator ended a line with Enter)
    end_of_input, // standard input is at its end, and stays so: nobody is there to answer
    interrupted,  // an interruption is pending; it is never taken for a key press
};

// Formatted text to standard output, written out before the call returns, at a terminal and
// when redirected alike. Output that cannot be written is noted, and the run goes on.
void console_print(const char* format, ...) PRINTF_FORMAT(1, 2);
// Text to standard output as it is, in one write where the system allows: the station's rows,
// redrawn in place. Not noted as a line said.
void console_write(std::string_view text);
// Takes one character from standard input. Input is read a line at a time at a terminal; the
// rest of that line answers the following waits. Returns at once at end of input, and at once
// when an interruption is pending or arrives while it waits.
key_wait wait_for_character();
// Blocks for the given number of milliseconds. Returns false when an interruption cut it
// short, or was pending already.
bool pause_ms(int milliseconds);
