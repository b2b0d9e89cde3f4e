// The real lock and record file, on this host: what another process sees of a held lock, and
// whole lines in a report that several processes append to at once.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

// A port name of this test's own, so that no other run of the suite, and no real module, can
// meet it where the locks are.
std::string own_port(const char* suffix) {
    return "test-" + std::to_string(getpid()) + "-" + suffix;
}

// What take_module_lock answers in a child process, as another copy of the program would see.
lock_outcome outcome_in_another_process(const std::string& port) {
    const pid_t child = fork();
    if (child == 0) {
        module_lock lock;
        _exit(static_cast<int>(take_module_lock(port.c_str(), lock)));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<lock_outcome>(WEXITSTATUS(status));
}

class lock_files : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& port : ports) {
            const std::array<const char*, 3> directories{"/run/lock",
                                                         std::getenv("XDG_RUNTIME_DIR"), "/tmp"};
            for (const char* directory : directories) {
                if (directory != nullptr) {
                    std::filesystem::remove(std::string(directory) + "/kald12-update-" + port +
                                            ".lock");
                }
            }
        }
    }
    std::vector<std::string> ports;
};

TEST_F(lock_files, a_held_lock_is_busy_for_another_process_and_free_once_released) {
    const std::string port = own_port("1-2");
    const std::string other = own_port("1-3");
    ports = {port, other};
    module_lock lock;
    ASSERT_EQ(take_module_lock(port.c_str(), lock), lock_outcome::taken) << lock_problem();
    EXPECT_EQ(outcome_in_another_process(port), lock_outcome::busy);
    EXPECT_EQ(outcome_in_another_process(other), lock_outcome::taken) << "other ports are free";
    release_module_lock(lock);
    EXPECT_EQ(lock.handle, -1);
    EXPECT_EQ(outcome_in_another_process(port), lock_outcome::taken);
    release_module_lock(lock); // a lock not held: nothing happens
}

TEST_F(lock_files, a_lock_ends_with_the_process_that_held_it) {
    const std::string port = own_port("4-1.2");
    ports = {port};
    EXPECT_EQ(outcome_in_another_process(port), lock_outcome::taken);
    module_lock lock;
    EXPECT_EQ(take_module_lock(port.c_str(), lock), lock_outcome::taken);
    release_module_lock(lock);
}

class record_files : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / own_port("records");
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

std::string contents_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(record_files, are_created_and_appended_to_never_truncated) {
    const auto file = folder / "report.json";
    const std::string first = "{\"a\":1}\n";
    const std::string second = "{\"b\":2}\n";
    ASSERT_TRUE(append_record(file.c_str(), first)) << record_problem();
    ASSERT_TRUE(append_record(file.c_str(), second)) << record_problem();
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
        ASSERT_TRUE(append_record(file.c_str(), record)) << record_problem();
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
                all = append_record(file.c_str(), line) && all;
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

TEST_F(record_files, that_cannot_be_written_say_why) {
    EXPECT_FALSE(append_record((folder / "missing" / "r.json").c_str(), "x\n"));
    EXPECT_STREQ(record_problem(), "No such file or directory");
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(append_record("/dev/full", "x\n"));
        EXPECT_STREQ(record_problem(), "No space left on device");
    }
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
    EXPECT_LE(now.second, 60);
}

} // namespace
