// The console helpers as the update uses them: a progress mark, then work that reads no input
// (reading standard input would flush the output by itself). Run at a terminal, the mark must be
// on the screen while the probe still works, which here is until the file given exists.
#include <filesystem>

#include "platform/console.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        return 2;
    }
    console_print("*");
    constexpr int poll_ms = 20;
    while (!std::filesystem::exists(argv[1])) {
        pause_ms(poll_ms);
    }
    console_print("done\n");
    return 0;
}
