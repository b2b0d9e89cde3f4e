// Standard error, kept for the few lines that are not the module's dialogue: a refused command
// line, the warning of a build with stand-in images, a report that could not be written.
#pragma once

#include "platform/format_check.h"

// Formatted text to standard error, written out before the call returns.
void error_print(const char* format, ...) PRINTF_FORMAT(1, 2);
