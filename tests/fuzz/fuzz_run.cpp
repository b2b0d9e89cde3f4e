#include "fuzz_run.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_usb.h"
#include "loader/loader.h"
#include "program_run.h"
#include "wire_rules.h"

namespace reply_fuzzing {
namespace {

[[noreturn]] void broken(const std::string& rule) {
    static_cast<void>(std::fprintf(stderr, "broken rule: %s\nconsole:\n%s\n", rule.c_str(),
                                   fake_usb::console().c_str()));
    std::abort();
}

} // namespace

void run_and_judge(const fuzz_run& run, bus_rules bus) {
    fake_usb::reset(run.script);
    const int status = testing_support::run_whole_program(run.args);

    const auto rule = first_broken_rule({fake_usb::transfers(), fake_usb::console(), status,
                                         run.command_line_revision,
                                         bus == bus_rules::judged ? &run.script : nullptr});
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
}

} // namespace reply_fuzzing
