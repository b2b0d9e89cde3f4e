// Runs the whole program in this process, as its command line would: the program's own name
// first, then the arguments given.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// Starts from the state of a fresh process (no revision known, no handle open).
int run_whole_program(const std::vector<std::string>& args);

} // namespace testing_support
