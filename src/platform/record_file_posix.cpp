/*
 * Appends with one write and an fsync, closes the file whenever it was opened, and keeps the
 * reason of the latest failure for record_problem().
 */
#include <array>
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

bool append_record(const char* path, std::span<const char> text) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) takes its mode so
    const int file =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, RECORD_FILE_MODE);
    if (file < 0) {
        return fail_with(errno);
    }
    ssize_t written = 0;
    // EINTR means that no byte was written yet, so trying again cannot put the record in twice.
    do {
        written = write(file, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    int error = 0;
    if (written >= 0 && static_cast<std::size_t>(written) != text.size()) {
        error = ENOSPC; // a part only: the file system is full
    } else if (written < 0 || fsync(file) != 0) {
        error = errno;
    }
    // Closed also after a failure, but the earlier error is the one reported.
    if (close(file) != 0 && error == 0) {
        error = errno;
    }
    return error == 0 || fail_with(error);
}

const char* record_problem() {
    return problem;
}
