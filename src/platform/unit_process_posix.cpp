// The station's units on POSIX: posix_spawn into a process group of its own (the station's
// Ctrl-C at the terminal reaches the station alone), the three standard streams on pipes. The
// station's ends are close-on-exec, so that no unit holds another unit's pipe open; the ends it
// reads from do not block.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/interruption_wakeup.h"
#include "platform/unit_process.h"

extern char** environ; // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace {

constexpr std::size_t PROBLEM_SIZE = 256;
constexpr std::size_t MOST_ARGUMENTS = 32;
constexpr int SIGNAL_STATUS_BASE = 128;
// Where Linux shows the running program itself, also after its file was replaced.
constexpr const char* OWN_PROGRAM = "/proc/self/exe";

std::array<char, PROBLEM_SIZE> problem{};

bool refused(const char* what, int error) {
    const char* reason = std::strerror(error); // NOLINT(concurrency-mt-unsafe): one thread
    // A reason longer than the room is cut short: the call and its beginning say enough.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
    static_cast<void>(std::snprintf(problem.data(), problem.size(), "%s: %s", what, reason));
    return false;
}

struct pipe_ends {
    int read = -1;
    int write = -1;
};

bool make_pipe(pipe_ends& ends) {
    std::array<int, 2> pair{-1, -1};
    if (pipe2(pair.data(), O_CLOEXEC) != 0) {
        return false;
    }
    ends = {pair[0], pair[1]};
    return true;
}

void close_end(int& descriptor) {
    if (descriptor >= 0) {
        close(descriptor);
        descriptor = -1;
    }
}

void close_pipe(pipe_ends& ends) {
    close_end(ends.read);
    close_end(ends.write);
}

void do_not_block(int descriptor) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-vararg): fcntl(2) is variadic
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
}

// Spawns with the file actions and attributes made; the child's pid in id.
int spawn(std::span<const char* const> args, const pipe_ends& input, const pipe_ends& output,
          const pipe_ends& errors, pid_t& id) {
    std::array<char*, MOST_ARGUMENTS + 1> argv{};
    for (std::size_t index = 0; index < args.size() && index < MOST_ARGUMENTS; ++index) {
        // posix_spawn's type: it does not change the arguments.
        argv[index] = const_cast<char*>(args[index]); // NOLINT(*-const-cast)
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors.write, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    // A unit starts as a program started afresh: with its three standard streams and nothing
    // that the station's own caller left open (a pipe held open would never end for its reader).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // A process group of its own (0: its own id); no signal blocked that the station blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    int result = 0;
    if (access(OWN_PROGRAM, X_OK) == 0) {
        result = posix_spawn(&id, OWN_PROGRAM, &actions, &attributes, argv.data(), environ);
    } else {
        result = posix_spawnp(&id, argv[0], &actions, &attributes, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return result;
}

} // namespace

bool start_unit_process(std::span<const char* const> args, bool with_input, unit_process& unit) {
    pipe_ends input;
    pipe_ends output;
    pipe_ends errors;
    if (!make_pipe(input) || !make_pipe(output) || !make_pipe(errors)) {
        const int error = errno;
        close_pipe(input);
        close_pipe(output);
        close_pipe(errors);
        return refused("cannot make its pipes", error);
    }
    pid_t id = -1;
    const int result = spawn(args, input, output, errors, id);
    close_end(input.read);
    close_end(output.write);
    close_end(errors.write);
    if (result != 0) {
        close_pipe(input);
        close_pipe(output);
        close_pipe(errors);
        return refused("cannot start it", result);
    }
    do_not_block(input.write);
    do_not_block(output.read);
    do_not_block(errors.read);
    unit = {id, input.write, output.read, errors.read};
    if (!with_input) {
        end_unit_input(unit);
    }
    return true;
}

const char* unit_process_problem() {
    return problem.data();
}

void give_unit_enter(unit_process& unit) {
    if (unit.input < 0) {
        return;
    }
    const char enter = '\n';
    ssize_t written = 0;
    do {
        written = write(unit.input, &enter, 1);
    } while (written < 0 && errno == EINTR);
    // A unit that has ended reads nothing more: its input is closed with it.
}

void end_unit_input(unit_process& unit) {
    close_end(unit.input);
}

void interrupt_unit(const unit_process& unit) {
    if (unit.id <= 0) {
        return;
    }
    const int signal = recorded_interruption_signal();
    killpg(static_cast<pid_t>(unit.id), signal != 0 ? signal : SIGINT);
}

long read_unit_stream(int stream, std::span<char> buffer) {
    if (stream < 0) {
        return 0;
    }
    for (;;) {
        const ssize_t got = read(stream, buffer.data(), buffer.size());
        if (got > 0) {
            return got;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return -1;
        }
        return 0; // its end, or a stream that cannot be read: nothing more comes
    }
}

void close_unit_stream(int& stream) {
    close_end(stream);
}

bool unit_has_ended(unit_process& unit, unit_end& end) {
    if (unit.id <= 0) {
        return false;
    }
    int status = 0;
    pid_t got = 0;
    do {
        got = waitpid(static_cast<pid_t>(unit.id), &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return false;
    }
    if (got < 0) {
        end = {unit_end_kind::killed, SIGNAL_STATUS_BASE}; // not ours to wait for: gone
    } else if (WIFEXITED(status)) {
        end = {unit_end_kind::exited, WEXITSTATUS(status)};
    } else {
        const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        const bool interruption = signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
        end = {interruption ? unit_end_kind::interrupted : unit_end_kind::killed,
               SIGNAL_STATUS_BASE + signal};
    }
    unit.id = -1;
    close_end(unit.input);
    close_end(unit.output);
    close_end(unit.errors);
    return true;
}
