// The real lock and record file, on this host: what another process sees of a held lock, and
// whole lines in a report that several processes append to at once.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/module_lock.h"
#include "platform/record_file.h"
#include "platform/utc_clock.h"

// What the last flush to disk (fsync or fdatasync) was asked for: which file, and how long it
// was then. The record file's own calls reach these definitions: a program's own definition of a
// C library function comes before the library's.
struct flushed_file {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
};
flushed_file last_flush; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

int flushed(int descriptor, long call) {
    struct stat seen {};
    if (fstat(descriptor, &seen) == 0) {
        last_flush = {seen.st_dev, seen.st_ino, seen.st_size};
    }
    return static_cast<int>(syscall(call, descriptor));
}

extern "C" int fsync(int descriptor) {
    return flushed(descriptor, SYS_fsync);
}

extern "C" int fdatasync(int descriptor) {
    return flushed(descriptor, SYS_fdatasync);
}

// A bind that the system refuses, where the test asks for it: the lock's own call reaches this
// definition, as the flushes above do.
int bind_refused_with = 0; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" int bind(int descriptor, const sockaddr* address, socklen_t length) noexcept {
    if (bind_refused_with != 0) {
        errno = bind_refused_with;
        return -1;
    }
    return static_cast<int>(syscall(SYS_bind, descriptor, address, length));
}

namespace {

// A port name of this test's own, so that no other run of the suite, and no real module, can
// meet its lock.
std::string own_port(const char* suffix) {
    // The suffix may have the shape of a real port: "1-2" in process 4711 gives "test-4711-1-2".
    return "test-" + std::to_string(getpid()) + "-" + suffix;
}

// What take_module_lock answers in a child process, as another copy of the program would see.
lock_outcome outcome_in_another_process(const std::string& port) {
    // A separate process is needed because the question is what somebody else sees while this
    // process holds the lock.
    const pid_t child = fork();
    if (child == 0) {
        module_lock lock;
        // _exit ends the child at once, without exit handlers and without flushing output buffers
        // copied from the parent, which would print test output twice. The lock is not released
        // first: the end of the process has to do that.
        _exit(static_cast<int>(take_module_lock(port.c_str(), lock)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Only the low 8 bits of an exit status reach the parent, so the values of lock_outcome must
    // stay within 0 to 255.
    return static_cast<lock_outcome>(WEXITSTATUS(status));
}

// The descriptors this process has open.
std::size_t open_descriptors() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// The Unix socket address of the lock of a port, as another program would name it.
std::pair<sockaddr_un, socklen_t> lock_address(const std::string& port) {
    const std::string name = std::string(1, '\0') + "kald12-update/" + port;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), std::begin(address.sun_path));
    return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())};
}

TEST(module_lock, a_held_lock_is_busy_for_another_process_and_free_once_released) {
    const std::string port = own_port("1-2");
    module_lock lock;
    ASSERT_EQ(take_module_lock(port.c_str(), lock), lock_outcome::taken) << lock_problem();
    EXPECT_EQ(outcome_in_another_process(port), lock_outcome::busy);
    EXPECT_EQ(outcome_in_another_process(own_port("1-3")), lock_outcome::taken)
        << "other ports are free";
    release_module_lock(lock);
    EXPECT_EQ(lock.handle, -1);
    EXPECT_EQ(outcome_in_another_process(port), lock_outcome::taken);
    release_module_lock(lock); // a lock not held: nothing happens
}

TEST(module_lock, is_busy_within_the_process_too_until_it_is_given_back) {
    const std::string port = own_port("2-1");
    const std::size_t descriptors = open_descriptors();
    module_lock lock;
    ASSERT_EQ(take_module_lock(port.c_str(), lock), lock_outcome::taken) << lock_problem();
    module_lock again;
    EXPECT_EQ(take_module_lock(port.c_str(), again), lock_outcome::busy);
    EXPECT_EQ(again.handle, -1);
    EXPECT_EQ(open_descriptors(), descriptors + 1) << "a busy lock keeps no descriptor";
    release_module_lock(lock);
    EXPECT_EQ(open_descriptors(), descriptors) << "the lock's descriptor is closed";
    ASSERT_EQ(take_module_lock(port.c_str(), again), lock_outcome::taken) << lock_problem();
    release_module_lock(again);
}

// With standard input closed, the lock's socket is descriptor 0, and given back as any other.
TEST(module_lock, is_given_back_as_descriptor_0_too) {
    const std::string port = own_port("2-2");
    const pid_t child = fork();
    if (child == 0) {
        close(0);
        module_lock lock;
        const bool first = take_module_lock(port.c_str(), lock) == lock_outcome::taken;
        const bool at_0 = lock.handle == 0;
        release_module_lock(lock);
        const bool again = take_module_lock(port.c_str(), lock) == lock_outcome::taken;
        _exit(first && at_0 && again ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(module_lock, is_the_named_socket_held_close_on_exec_that_nobody_can_reach) {
    const std::string port = own_port("3-1.4");
    module_lock lock;
    ASSERT_EQ(take_module_lock(port.c_str(), lock), lock_outcome::taken) << lock_problem();
    const int descriptor = static_cast<int>(lock.handle);
    EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0) << "no program started keeps it";
    const auto [address, length] = lock_address(port);
    sockaddr_un bound{};
    socklen_t bound_length = sizeof bound;
    ASSERT_EQ(getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
    EXPECT_EQ(std::string(bound.sun_path, bound_length - offsetof(sockaddr_un, sun_path)),
              std::string(address.sun_path, length - offsetof(sockaddr_un, sun_path)))
        << "@kald12-update/PORT, without a terminating zero";
    // A stream socket that never listens: nobody connects, nobody sends it a datagram.
    int type = 0;
    int listening = 1;
    socklen_t size = sizeof type;
    EXPECT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 0);
    const int stream = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(connect(stream, reinterpret_cast<const sockaddr*>(&address), length), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(stream);
    const int datagram = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_LT(sendto(datagram, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), length), 0);
    close(datagram);
    release_module_lock(lock);
}

TEST(module_lock, that_cannot_be_taken_says_why_and_keeps_nothing) {
    const std::string port = own_port("1-1");
    const std::size_t descriptors = open_descriptors();
    module_lock lock;
    // No descriptor left to the process: the socket cannot be made.
    rlimit limits{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit none_left = limits;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
    const lock_outcome outcome = take_module_lock(port.c_str(), lock);
    setrlimit(RLIMIT_NOFILE, &limits);
    EXPECT_EQ(outcome, lock_outcome::unavailable);
    EXPECT_EQ(std::string(lock_problem()),
              "the abstract socket @kald12-update/" + port + ": Too many open files");
    EXPECT_EQ(lock.handle, -1);

    // A name the system refuses for another reason than that it is held.
    bind_refused_with = EPERM;
    const lock_outcome refused = take_module_lock(port.c_str(), lock);
    bind_refused_with = 0;
    EXPECT_EQ(refused, lock_outcome::unavailable);
    EXPECT_EQ(std::string(lock_problem()),
              "the abstract socket @kald12-update/" + port + ": Operation not permitted");
    EXPECT_EQ(lock.handle, -1);

    // A socket's name takes 108 bytes: the zero that makes it abstract, "kald12-update/" and
    // 93 more. A port name of 93 characters still fits; one more does not.
    const std::string longest = own_port("") + std::string(93 - own_port("").size(), '1');
    ASSERT_EQ(take_module_lock(longest.c_str(), lock), lock_outcome::taken) << lock_problem();
    release_module_lock(lock);
    const std::string too_long = longest + "1";
    EXPECT_EQ(take_module_lock(too_long.c_str(), lock), lock_outcome::unavailable);
    EXPECT_EQ(std::string(lock_problem()),
              "the abstract socket @kald12-update/" + too_long + ": the port's name is too long");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(module_lock, ends_with_the_process_that_held_it) {
    const std::string port = own_port("4-1.2");
    EXPECT_EQ(outcome_in_another_process(port), lock_outcome::taken);
    module_lock lock;
    EXPECT_EQ(take_module_lock(port.c_str(), lock), lock_outcome::taken);
    release_module_lock(lock);
}

class record_files : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the folder's name keeps test processes that run at the same time out
        // of each other's files.
        folder = std::filesystem::temp_directory_path() / own_port("records");
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

// Opens the file and appends the text, as a run does at its start and its end.
bool open_and_append(const std::filesystem::path& path, std::string_view text) {
    record_file file;
    return open_record_file(path.c_str(), file) && append_record(file, text);
}

std::string contents_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(record_files, are_created_and_appended_to_never_truncated) {
    const auto file = folder / "report.json";
    const std::string first = "{\"a\":1}\n";
    const std::string second = "{\"b\":2}\n";
    ASSERT_TRUE(open_and_append(file, first)) << record_problem();
    ASSERT_TRUE(open_and_append(file, second)) << record_problem();
    EXPECT_EQ(contents_of(file), first + second);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

// A record that a power cut right after the run could lose would tell of nothing.
TEST_F(record_files, are_on_disk_when_the_append_returns) {
    const auto file = folder / "flushed.json";
    const std::string record = "{\"a\":1}\n";
    for (const std::size_t size : {record.size(), 2 * record.size()}) {
        last_flush = {};
        ASSERT_TRUE(open_and_append(file, record)) << record_problem();
        struct stat seen {};
        ASSERT_EQ(stat(file.c_str(), &seen), 0);
        EXPECT_EQ(last_flush.device, seen.st_dev) << "the record's own file is flushed";
        EXPECT_EQ(last_flush.inode, seen.st_ino) << "the record's own file is flushed";
        EXPECT_EQ(last_flush.size, static_cast<off_t>(size)) << "after the whole record";
    }
}

TEST_F(record_files, from_processes_side_by_side_keep_their_lines_whole) {
    const auto file = folder / "shared.json";
    constexpr int processes = 8;
    constexpr int records_each = 50;
    const std::string line = R"({"record":1,"padding":")" + std::string(900, 'x') + "\"}\n";
    std::array<pid_t, processes> children{};
    for (auto& child : children) {
        child = fork();
        if (child == 0) {
            bool all = true;
            for (int record = 0; record < records_each; ++record) {
                all = open_and_append(file, line) && all;
            }
            _exit(all ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::ifstream in(file);
    int lines = 0;
    for (std::string got; std::getline(in, got); ++lines) {
        EXPECT_EQ(got + "\n", line) << "line " << lines;
    }
    EXPECT_EQ(lines, processes * records_each);
}

TEST_F(record_files, that_cannot_be_opened_or_written_say_why) {
    record_file file;
    EXPECT_FALSE(open_record_file((folder / "missing" / "r.json").c_str(), file));
    EXPECT_STREQ(record_problem(), "No such file or directory");
    EXPECT_EQ(file.handle, -1);
    EXPECT_FALSE(open_record_file(folder.c_str(), file));
    EXPECT_STREQ(record_problem(), "Is a directory");
    if (std::filesystem::exists("/dev/full")) {
        ASSERT_TRUE(open_record_file("/dev/full", file)) << record_problem();
        EXPECT_FALSE(append_record(file, "x\n"));
        EXPECT_STREQ(record_problem(), "No space left on device");
        EXPECT_EQ(file.handle, -1) << "closed all the same";
    }
}

// Opened at the start of a run, the file is there (made when missing) before anything is
// written to it; a run that appends nothing leaves it as it was, and keeps no descriptor.
TEST_F(record_files, are_made_when_opened_and_closed_without_a_record_untouched) {
    const auto path = folder / "opened.json";
    const std::size_t descriptors = open_descriptors();
    record_file file;
    ASSERT_TRUE(open_record_file(path.c_str(), file)) << record_problem();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(fcntl(static_cast<int>(file.handle), F_GETFD) & FD_CLOEXEC, 0)
        << "no program started keeps it";
    close_record_file(file);
    EXPECT_EQ(file.handle, -1);
    close_record_file(file); // a file not open: nothing happens
    EXPECT_EQ(contents_of(path), "");
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(utc_clock, gives_a_calendar_time_in_range) {
    const utc_time now = utc_now();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_GE(now.day, 1);
    EXPECT_LE(now.day, 31);
    EXPECT_LE(now.hour, 23);
    EXPECT_LE(now.minute, 59);
    // 60 is allowed for a leap second.
    EXPECT_LE(now.second, 60);
}

} // namespace
