#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/record_file.h"

namespace {

constexpr mode_t RECORD_FILE_MODE = 0644;
// Points at strerror's own text, which a later strerror call may overwrite.
const char* problem = "";

bool fail_with(int error) {
    problem = std::strerror(error); // NOLINT(concurrency-mt-unsafe): one thread
    return false;
}

} // namespace

bool open_record_file(const char* path, record_file& file) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes its mode so
    const int descriptor =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, RECORD_FILE_MODE);
    if (descriptor < 0) {
        return fail_with(errno);
    }
    file.handle = descriptor;
    return true;
}

bool append_record(record_file& file, std::span<const char> text) {
    const int descriptor = static_cast<int>(file.handle);
    file.handle = -1;
    if (descriptor < 0) {
        return fail_with(EBADF);
    }
    ssize_t written = 0;
    do {
        written = write(descriptor, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    int error = 0;
    if (written >= 0 && static_cast<std::size_t>(written) != text.size()) {
        error = ENOSPC; // a part only: the file system is full
    } else if (written < 0 || fsync(descriptor) != 0) {
        error = errno;
    }
    if (close(descriptor) != 0 && error == 0) {
        error = errno;
    }
    return error == 0 || fail_with(error);
}

void close_record_file(record_file& file) {
    if (file.handle >= 0) {
        close(static_cast<int>(file.handle));
        file.handle = -1;
    }
}

const char* record_problem() {
    return problem;
}
