#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/terminal.h"

// Only a console has a console mode. The C runtime's _isatty would also count the NUL device,
// and any other character device, as a terminal.
bool standard_output_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}
