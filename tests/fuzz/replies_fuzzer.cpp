// Fuzz target: a module that answers anything at all. The input (see reply_script.h) picks the
// module's mode and revision and scripts every bulk transfer of a whole run of the program;
// the run must keep every rule of wire_rules.h and give back every libusb resource it took.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "fake_usb.h"
#include "loader/loader.h"
#include "program_run.h"
#include "reply_script.h"
#include "wire_rules.h"

namespace {

[[noreturn]] void broken(const std::string& rule) {
    static_cast<void>(std::fprintf(stderr, "broken rule: %s\nconsole:\n%s\n", rule.c_str(),
                                   fake_usb::console().c_str()));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto run = reply_fuzzing::read_fuzz_input(std::span(data, size));
    fake_usb::reset(run.script);
    const int status = testing_support::run_whole_program(run.args);

    const auto rule = reply_fuzzing::first_broken_rule(
        {fake_usb::transfers(), fake_usb::console(), status, run.command_line_revision});
    if (!rule.empty()) {
        broken(rule);
    }
    if (fake_usb::misuses() != 0) {
        broken("a libusb call on a device, list or handle the program did not hold");
    }
    if (fake_usb::references_held() != 0) {
        broken("device references or lists still held at the end");
    }
    if (device_handle != nullptr) {
        broken("a handle left open at the end");
    }
    // The stand-in's records go back too, so libFuzzer's leak check sees a balanced run instead
    // of running every input a second time to look for a leak.
    fake_usb::reset({});
    return 0;
}
