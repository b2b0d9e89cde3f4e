// The last line the program said, on standard output or standard error, for the run's record:
// a run that ends early is told by its last line, which may be a failure line of the dialogue or
// the line on standard error that says how to finish. Each stream's text is followed on its own,
// so that a line of one never runs into a line the other has begun (the progress marks).
#pragma once

#include <cstddef>
#include <string_view>

enum class said_stream { output, error };

// The longest line kept whole; a longer one keeps its beginning and ends with CUT_MARK.
constexpr std::size_t SAID_LINE_SIZE = 1024;
constexpr std::string_view CUT_MARK = "...";

// Notes text as it is written to a stream.
void note_said(said_stream stream, std::string_view text);
// Notes a text too long to be seen whole by its beginning: the line it goes on is marked cut, and
// ended when the whole text ended with a line end.
void note_cut_said(said_stream stream, std::string_view beginning, bool ends_line);
// The last whole line said on either stream, without its line end; empty before the first.
std::string_view last_said_line();
// Forgets every line, as at the start of a process (for tests that run the program again).
void forget_said_lines();
