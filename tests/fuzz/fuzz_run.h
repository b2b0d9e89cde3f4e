// What both fuzz targets that run the whole program do with one input once it is read: run the
// program on the scripted bus, then hold the run to the judge and to giving back every libusb
// resource it took. A run that breaks a rule aborts, with the rule and the console shown.
#pragma once

#include "reply_script.h"

namespace reply_fuzzing {

enum class bus_rules { left_out, judged };

void run_and_judge(const fuzz_run& run, bus_rules bus);

} // namespace reply_fuzzing
