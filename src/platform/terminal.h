// Whether standard output is a terminal (on Windows: a console), asked by the console helpers.
// Each system answers it its own way: platform/terminal_posix.cpp, platform/terminal_windows.cpp.
#pragma once

bool standard_output_is_terminal();
