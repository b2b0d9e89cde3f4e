// The run's record file (--report), which several copies of the program may share.
#pragma once

#include <cstdint>
#include <span>

// A record file open for appending. It is opened when the command line has been read, before
// the module is touched, so that a file that cannot be written stops the run before it starts;
// the record is appended at the run's end.
struct record_file {
    std::intptr_t handle = -1; // the system's handle of the open file; -1: none open
};

// Opens the file for appending, created (mode 0644) when missing, never truncated. False when
// it cannot be opened; record_problem() then says why.
bool open_record_file(const char* path, record_file& file);
// Appends the text in one write, so that records of copies running side by side never
// interleave, has it on disk and closes the file before it returns. False when any of that
// failed; record_problem() then says why.
bool append_record(record_file& file, std::span<const char> text);
// Closes a file that no record was appended to; nothing happens for a file not open.
void close_record_file(record_file& file);
const char* record_problem();
