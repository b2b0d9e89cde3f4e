// The interruption as the program meets it at a prompt: watches for interruptions, says it waits,
// waits for a key and says what the wait met. An interrupted wait ends the probe as the program
// ends: by the interruption.
#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/standard_streams.h"

int main() {
    prepare_standard_streams();
    watch_for_interruptions();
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
