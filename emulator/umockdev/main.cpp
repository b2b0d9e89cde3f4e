// kald12-emu: runs a program under an emulated KALD12 module, at the kernel interface through
// umockdev, and exits with the program's exit status.
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <span>
#include <sys/wait.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>
#include <umockdev.h>

#include "child_process.h"
#include "emulated_bus.h"
#include "messages.h"
#include "module_results.h"
#include "preload.h"
#include "private_network.h"
#include "umockdev_options.h"

namespace {

using namespace kald12_umockdev;

// Statuses of the emulator's own, in the manner of env(1) and timeout(1).
constexpr int EXIT_EMULATOR_FAILED = 125;
constexpr int EXIT_CANNOT_EXECUTE = 126;
constexpr int EXIT_NOT_FOUND = 127;
constexpr guint KILL_AFTER_MS = 5000;

constexpr const char* USAGE = "Usage: kald12-emu [OPTIONS] -- PROGRAM [ARGS]\n"
                              "Runs PROGRAM under an emulated KALD12 module on a USB bus of its "
                              "own and exits with its status.\n";
constexpr const char* EPILOGUE =
    "Exit status: the program's, or 128 plus the signal that ended it; 125 when the emulator\n"
    "itself fails, 126 or 127 when the program cannot be run.\n"
    "Environment: KALD12_EMU_PRELOAD names umockdev's preload library, if not the one beside\n"
    "libumockdev.\n";

struct run_state {
    GMainLoop* loop = nullptr;
    pid_t child = -1;
    int status = 0;
    bool child_ended = false;
    message_log log;
};

// Hands a signal that the emulator received on to the program, and makes sure that the program
// ends: a program that has not ended 5 s after a signal handed on is killed.
gboolean on_signal(gpointer data, int signal) {
    auto& run = *static_cast<run_state*>(data);
    if (run.child <= 0 || run.child_ended) {
        return G_SOURCE_CONTINUE; // nothing to stop: the emulator's clean-up goes on as it is
    }
    // The program may be inside an emulated ioctl: the emulator stays until it has ended.
    say(run.log, "%s: stopping the program", strsignal(signal));
    kill(run.child, signal);
    g_timeout_add(
        KILL_AFTER_MS,
        [](gpointer data) -> gboolean {
            auto& run = *static_cast<run_state*>(data);
            if (!run.child_ended) {
                kill(run.child, SIGKILL);
            }
            return G_SOURCE_REMOVE;
        },
        &run);
    return G_SOURCE_CONTINUE;
}

// SIGINT is caught with its origin. Ctrl-C at a terminal signals the terminal's whole foreground
// process group, which holds the program too: handed on, it would reach the program twice, and a
// second interruption means "stop at once" to the program (and "interrupt every unit" to the
// station). So a SIGINT from the terminal is left to the program, which ends as it sees fit (no
// kill follows: the operator can press Ctrl-C again); one sent by a process is handed on. The
// handler writes the origin into a pipe that the main loop watches.
int interrupt_pipe[2] = {-1, -1};
constexpr char SENT_BY_A_PROCESS = 0;
constexpr char FROM_THE_TERMINAL = 1;
// Set once the program runs: a Ctrl-C typed before then reached no program, and is handed on.
volatile std::sig_atomic_t program_runs = 0;

extern "C" void note_interrupt(int /*signal*/, siginfo_t* info, void* /*context*/) {
    const int saved_errno = errno;
    // The kernel's own signals, the terminal's among them, carry SI_KERNEL; kill(2) SI_USER.
    const char origin =
        info->si_code == SI_KERNEL && program_runs != 0 ? FROM_THE_TERMINAL : SENT_BY_A_PROCESS;
    [[maybe_unused]] const auto written = write(interrupt_pipe[1], &origin, 1);
    errno = saved_errno;
}

bool catch_interrupts() {
    if (pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = note_interrupt;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0;
}

void stop_catching_interrupts() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(SIGINT, &action, nullptr);
    close(interrupt_pipe[0]);
    close(interrupt_pipe[1]);
}

// Whether the terminal's SIGINT reached the program as well: it did if the program is still in
// the emulator's process group, the group the terminal signalled.
bool program_shares_the_group(pid_t child) {
    return getpgid(child) == getpgrp();
}

gboolean on_interrupt(gint fd, GIOCondition /*condition*/, gpointer data) {
    auto& run = *static_cast<run_state*>(data);
    char origin = SENT_BY_A_PROCESS;
    while (read(fd, &origin, 1) == 1) {
        if (origin == FROM_THE_TERMINAL && run.child > 0 && !run.child_ended &&
            program_shares_the_group(run.child)) {
            continue;
        }
        on_signal(data, SIGINT);
    }
    return G_SOURCE_CONTINUE;
}

gboolean on_sigterm(gpointer data) {
    return on_signal(data, SIGTERM);
}
gboolean on_sighup(gpointer data) {
    return on_signal(data, SIGHUP);
}

void on_child_exit(GPid /*pid*/, gint wait_status, gpointer data) {
    auto& run = *static_cast<run_state*>(data);
    run.status = exit_status_of(wait_status);
    run.child_ended = true;
    g_main_loop_quit(run.loop);
}

bool write_results(const emulated_bus& bus) {
    std::vector<std::unique_lock<std::mutex>> guards;
    std::vector<const kald12_model::module_state*> states;
    for (const bus_module& module : bus.modules) {
        guards.emplace_back(*module.lock);
        states.push_back(&module.state);
    }
    return kald12_emu::write_results(bus.settings.shared, states, bus.log);
}

int run_program(emulated_bus& bus, run_state& run, const std::string& preload) {
    const auto& program = bus.settings.shared.program;
    const bool open_refused = std::ranges::any_of(
        bus.settings.modules, [](const umockdev_module& module) { return module.open_refused; });
    const child_start started = start_program(program, preload, open_refused);
    if (started.pid < 0) {
        say(bus.log, "cannot run %s: %s", program.front().c_str(), std::strerror(started.error));
        return started.error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_EXECUTE;
    }
    run.child = started.pid;
    program_runs = 1;
    program_started(bus);
    run.loop = g_main_loop_new(nullptr, FALSE);
    g_child_watch_add(started.pid, on_child_exit, &run);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    return run.status;
}

// Everything from the testbed's creation to its removal; the testbed folder is gone afterwards
// on every way out that lets the emulator run its course.
int emulate(const emulator_settings& settings, const std::string& preload, const message_log& log) {
    // umockdev's testbed sends an "add" uevent of its own for each device it creates, before
    // the node is ready, whenever it believes it runs under the preload. The emulator does not,
    // and asked once before the testbed exists umockdev keeps that answer, whatever the
    // testbed's own environment variable later suggests: every uevent is left to the bus.
    umockdev_in_mock_environment();

    // Caught from before the testbed exists until it is gone, so that no signal can end the
    // emulator with the testbed folder left behind. A signal that comes before the program
    // runs is handed to it as soon as the main loop runs.
    run_state run;
    run.log = log;
    if (!catch_interrupts()) {
        say(log, "cannot catch Ctrl-C: %s", std::strerror(errno));
        return EXIT_EMULATOR_FAILED;
    }
    const std::array<guint, 3> signal_sources{
        g_unix_fd_add(interrupt_pipe[0], G_IO_IN, on_interrupt, &run),
        g_unix_signal_add(SIGTERM, on_sigterm, &run), g_unix_signal_add(SIGHUP, on_sighup, &run)};

    UMockdevTestbed* testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string root_dir = root;
    g_free(root);

    int status = EXIT_EMULATOR_FAILED;
    {
        emulated_bus bus;
        bus.testbed = testbed;
        bus.root_dir = root_dir;
        bus.settings = settings;
        bus.log = log;
        if (start_bus(bus)) {
            status = run_program(bus, run, preload);
            if (!write_results(bus)) {
                status = EXIT_EMULATOR_FAILED;
            }
        }
        stop_bus(bus);
    }
    g_object_unref(testbed);
    std::error_code ignored;
    std::filesystem::remove_all(root_dir, ignored);
    for (const guint source : signal_sources) {
        g_source_remove(source);
    }
    stop_catching_interrupts();
    return status;
}

} // namespace

int main(int argc, char* argv[]) {
    // Before anything starts a thread: a user namespace takes a process of one thread only.
    std::string network_problem;
    const bool own_network = kald12_umockdev::give_programs_their_own_network(network_problem);
    emulator_settings settings;
    const auto parsed =
        parse_emulator_options(std::span<const char* const>(argv + 1, argc - 1), settings);
    message_log log;
    if (parsed.status == kald12_emu::parse_status::help) {
        std::fputs(USAGE, stdout);
        std::fputs(emulator_options_help().c_str(), stdout);
        std::fputs(EPILOGUE, stdout);
        return 0;
    }
    std::string problem = parsed.error;
    if (problem.empty() && settings.shared.program.empty()) {
        problem = "no program to run";
    }
    if (!problem.empty()) {
        say(log, "%s (see kald12-emu --help)", problem.c_str());
        return EXIT_EMULATOR_FAILED;
    }
    if (!own_network) {
        say(log, "cannot give the program a network of its own: %s", network_problem.c_str());
        return EXIT_EMULATOR_FAILED;
    }

    const std::string preload = preload_library();
    if (access(preload.c_str(), R_OK) != 0) {
        say(log, "umockdev's preload library %s is missing (Debian package umockdev)",
            preload.c_str());
        return EXIT_EMULATOR_FAILED;
    }
    const std::string shim = shim_library();
    if (access(shim.c_str(), R_OK) != 0) {
        say(log, "the emulator's library %s is missing (build the target kald12_emu_shim)",
            shim.c_str());
        return EXIT_EMULATOR_FAILED;
    }

    std::FILE* log_file = nullptr;
    const std::string& log_path = settings.shared.message_log;
    if (!log_path.empty()) {
        log_file = std::fopen(log_path.c_str(), "a");
        if (log_file == nullptr) {
            say(log, "cannot open the log %s: %s", log_path.c_str(), std::strerror(errno));
            return EXIT_EMULATOR_FAILED;
        }
        log.out = log_file;
    }
    log.verbose = settings.shared.verbose;
    std::signal(SIGPIPE, SIG_IGN);
    // The emulator's library goes first, so that the program's calls reach it before umockdev's.
    const int status = emulate(settings, shim + ":" + preload, log);
    if (log_file != nullptr) {
        std::fclose(log_file);
    }
    return status;
}
