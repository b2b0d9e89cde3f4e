// Fuzz target: a module that answers anything at all. The input (see reply_script.h) picks the
// module's mode and revision and scripts every bulk transfer of a whole run of the program;
// the run must keep every rule of wire_rules.h and give back every libusb resource it took.
#include <cstdint>
#include <span>

#include "fuzz_run.h"
#include "reply_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reply_fuzzing::run_and_judge(reply_fuzzing::read_fuzz_input(std::span(data, size)),
                                 reply_fuzzing::bus_rules::left_out);
    return 0;
}
