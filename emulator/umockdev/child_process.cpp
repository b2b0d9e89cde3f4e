#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kald12_umockdev {
namespace {

constexpr int SIGNAL_STATUS_BASE = 128;
constexpr int EXEC_FAILED_STATUS = 127;

// Between fork and exec, async-signal-safe calls only: the emulator has other threads.
[[noreturn]] void become_program(char* const argv[], char* const envp[], bool deny_file_override,
                                 int report) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // umockdev's preload sleeps after every emulated ioctl; the default 50 us timer slack would
    // make each of those sleeps cost about 74 us.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Should the emulator die, the program must not go on against a vanished testbed.
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0UL, 0UL, 0UL);
    if (deny_file_override) {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0UL, 0UL, 0UL);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0UL, 0UL, 0UL);
    }
    execvpe(argv[0], argv, envp);
    const int error = errno;
    [[maybe_unused]] const auto written = write(report, &error, sizeof error);
    _exit(EXEC_FAILED_STATUS);
}

// The emulator's environment, umockdev's UMOCKDEV_DIR included, with the preload in front.
std::vector<std::string> environment_with(const std::string& preload) {
    constexpr std::string_view PRELOAD_VARIABLE = "LD_PRELOAD=";
    std::string preloads = std::string(PRELOAD_VARIABLE) + preload;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        if (variable.starts_with(PRELOAD_VARIABLE)) {
            if (variable.size() > PRELOAD_VARIABLE.size()) {
                preloads += ":";
                preloads += variable.substr(PRELOAD_VARIABLE.size());
            }
        } else {
            environment.emplace_back(variable);
        }
    }
    environment.push_back(preloads);
    return environment;
}

std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& text : strings) {
        pointers.push_back(const_cast<char*>(text.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

child_start start_program(const std::vector<std::string>& program, const std::string& preload,
                          bool deny_file_override) {
    // Everything the child needs is made before the fork: after it, the child may only make
    // async-signal-safe calls.
    const std::vector<char*> argv = pointers_to(program);
    const std::vector<std::string> environment = environment_with(preload);
    const std::vector<char*> envp = pointers_to(environment);

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return {-1, errno};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return {-1, error};
    }
    if (pid == 0) {
        become_program(argv.data(), envp.data(), deny_file_override, report[1]);
    }
    close(report[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == sizeof exec_error) {
        waitpid(pid, nullptr, 0);
        return {-1, exec_error};
    }
    return {pid, 0};
}

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return SIGNAL_STATUS_BASE + WTERMSIG(wait_status);
    }
    return SIGNAL_STATUS_BASE;
}

} // namespace kald12_umockdev
