// Fuzz target: the module on a bus that does what it likes around it. The input (see
// bus_script.h) lays out the devices beside the module, when they arrive and leave, how the
// module comes back after a reset and which libusb calls fail, then scripts the bulk transfers
// as the reply fuzzer does; the run must keep every rule of wire_rules.h, those of the bus
// included, and give back every libusb resource it took.
#include <cstdint>
#include <span>

#include "bus_script.h"
#include "fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reply_fuzzing::run_and_judge(bus_fuzzing::read_fuzz_input(std::span(data, size)),
                                 reply_fuzzing::bus_rules::judged);
    return 0;
}
