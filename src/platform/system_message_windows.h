// The text Windows gives for one of its error codes, for the Windows side of the platform edge.
#pragma once

#include <cstddef>

// Writes "PREFIX: MESSAGE" for the error code into the buffer, without the line end Windows adds.
void describe_windows_error(char* buffer, std::size_t size, const char* prefix,
                            unsigned long error);
