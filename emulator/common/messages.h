// The emulator's own messages: to standard error or to the log file the options name, never to
// the program's standard output. Each message is one line led by the emulator's name
// ("kald12-emu: ", "kald12-redir: ").
#pragma once

#include <cstdio>

namespace kald12_emu {

struct message_log {
    std::FILE* out = stderr;
    bool verbose = false;
    const char* name = "kald12-emu";
};

void say(const message_log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Only with --verbose: what happens on the bus as it happens.
void tell(const message_log& log, const char* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace kald12_emu
