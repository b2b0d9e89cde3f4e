// The standard streams on Windows. A program started without one (by a service, or by a parent
// that gave it none) has no C runtime descriptor for it: each missing one is opened onto the
// null device, so that a prompt reads the end of input and prints vanish, as on POSIX. Windows
// has no SIGPIPE: a write to a pipe whose reader went away fails, and the run goes on.
#include <array>
#include <fcntl.h>
#include <io.h>

#include "platform/standard_streams.h"

namespace {

struct standard_stream {
    int descriptor;
    int open_flags;
};
constexpr std::array<standard_stream, 3> STANDARD_STREAMS{{
    {0, _O_RDONLY | _O_BINARY},
    {1, _O_WRONLY},
    {2, _O_WRONLY},
}};

bool is_closed(int descriptor) {
    return _get_osfhandle(descriptor) < 0; // -1 not open, -2 open on no handle
}

} // namespace

void prepare_standard_streams() {
    for (const standard_stream& stream : STANDARD_STREAMS) {
        if (!is_closed(stream.descriptor)) {
            continue;
        }
        const int opened = _open("NUL", stream.open_flags);
        if (opened >= 0 && opened != stream.descriptor) {
            _dup2(opened, stream.descriptor);
            _close(opened);
        }
    }
}
