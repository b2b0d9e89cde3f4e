#pragma once

// Stores in hw_revision the low 16 bits of the number after each "hw" argument; the last wins.
// Every other argument is passed over without a word.
void scan_command_line(int argc, const char* const* argv);
