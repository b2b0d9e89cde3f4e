// Preloaded into every process of a station benchmark (the emulator, the station, its units):
// as each process ends, one line with its id, its parent's, its CPU time in user and system mode
// (microseconds) and its command line is appended to the file that KALD12_CPU_LOG names. So the
// station's own cost is told apart from its units' and from the emulator's. Raw system calls for
// the file: umockdev's preload watches the C library's.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr long MICROSECONDS_PER_SECOND = 1000000;
constexpr std::size_t LINE_SIZE = 512;
constexpr std::size_t COMMAND_SIZE = 256;

long microseconds(const timeval& time) {
    return (time.tv_sec * MICROSECONDS_PER_SECOND) + time.tv_usec;
}

int open_raw(const char* path, int flags) {
    constexpr int MODE = 0644;
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, MODE));
}

__attribute__((destructor)) void note_cpu_time() {
    const char* log = std::getenv("KALD12_CPU_LOG"); // NOLINT(concurrency-mt-unsafe)
    if (log == nullptr) {
        return;
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::array<char, COMMAND_SIZE> command{};
    const int source = open_raw("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    long got = source >= 0 ? ::syscall(SYS_read, source, command.data(), command.size() - 1) : 0;
    if (source >= 0) {
        ::syscall(SYS_close, source);
    }
    for (long index = 0; index < got; ++index) {
        if (command.at(static_cast<std::size_t>(index)) == '\0') {
            command.at(static_cast<std::size_t>(index)) = ' ';
        }
    }
    std::array<char, LINE_SIZE> line{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
    const int length =
        std::snprintf(line.data(), line.size(), "%d %d %ld %ld %s\n", getpid(), getppid(),
                      microseconds(self.ru_utime), microseconds(self.ru_stime), command.data());
    const int file = open_raw(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC);
    if (file >= 0 && length > 0) {
        ::syscall(SYS_write, file, line.data(), static_cast<std::size_t>(length));
        ::syscall(SYS_close, file);
    }
}

} // namespace
