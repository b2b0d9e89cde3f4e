// The interruption as the program meets it at a prompt: watches for interruptions, says it waits,
// waits for a key and says what the wait met. An interrupted wait ends the probe as the program
// ends: by the interruption.
//
// With the argument "busy" it is a program stuck in a call that does not return (a listing of a
// wedged hub): it keeps a line for a second interruption, says it waits, and never looks at the
// interruptions for 20 s; only a second interruption ends it before then.
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/standard_streams.h"

namespace {

constexpr std::string_view KEPT_LINE = "Interrupted: the probe was busy.\n";

int stay_busy() {
    keep_line_for_second_interruption(KEPT_LINE);
    console_print("waiting\n");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    console_print("never stopped\n");
    finish_output();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    prepare_standard_streams();
    watch_for_interruptions();
    if (argc > 1 && std::string_view(argv[1]) == "busy") {
        return stay_busy();
    }
    console_print("waiting\n");
    switch (wait_for_character()) {
    case key_wait::key:
        console_print("key\n");
        break;
    case key_wait::end_of_input:
        console_print("end of input\n");
        break;
    case key_wait::interrupted:
        console_print("interrupted\n");
        end_by_interruption();
    }
    finish_output();
    return 0;
}
