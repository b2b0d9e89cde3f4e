// Appending one record to a file that several copies of the program may share.
#pragma once

#include <span>

// Appends the text to the file (created when missing, never truncated) in one write, so that
// records of copies running side by side never interleave, and has it on disk before it
// returns. False when any of that failed; record_problem() then says why.
bool append_record(const char* path, std::span<const char> text);
const char* record_problem();
