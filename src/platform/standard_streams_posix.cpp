// The standard streams on POSIX, made safe before libusb opens its first descriptor.
#include <array>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/standard_streams.h"

namespace {

struct standard_stream {
    int descriptor;
    int open_flags;
};
constexpr std::array<standard_stream, 3> STANDARD_STREAMS{{
    {STDIN_FILENO, O_RDONLY},
    {STDOUT_FILENO, O_WRONLY},
    {STDERR_FILENO, O_WRONLY},
}};

bool is_closed(int descriptor) {
    return fcntl(descriptor, F_GETFD) == -1;
}

} // namespace

void prepare_standard_streams() {
    // In order from 0: open() takes the lowest free number, which is then the closed stream's.
    for (const standard_stream& stream : STANDARD_STREAMS) {
        if (!is_closed(stream.descriptor)) {
            continue;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg): open(2) is variadic
        const int opened = open("/dev/null", stream.open_flags);
        if (opened >= 0 && opened != stream.descriptor) {
            dup2(opened, stream.descriptor);
            close(opened);
        }
    }
    // A write to a pipe whose reader has gone fails with EPIPE instead of ending the program
    // in the middle of an update.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}
