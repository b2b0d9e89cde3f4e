// kald12-redir: the emulated KALD12 module for a virtual machine. It listens on a Unix socket for
// a usbredir chardev, and the machine's USB controller sees the module (and, if asked, further
// modules, each on a socket of its own) plugged in. It serves the machine until the machine hangs
// up, then leaves each module's flash and requests behind where the options say.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "messages.h"
#include "module_results.h"
#include "redir_module.h"
#include "redir_options.h"
#include "redir_socket.h"

namespace {

using kald12_emu::say;
using kald12_redir::clock;
using kald12_redir::redir_module;

// Sets a bad command line apart from the status 1 of a run that failed.
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE =
    R"(Usage: kald12-redir --socket PATH [OPTION]... [--module --socket PATH [OPTION]...]...
The emulated module for a virtual machine: listens at each module's PATH for a usbredir chardev
and serves the machine until it hangs up.
)";

// A type that a signal handler may write; volatile makes the loops read it afresh.
volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int /*signal*/) {
    stop_requested = 1;
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop; // without SA_RESTART: a blocked accept or poll returns
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a machine that has hung up then fails with EPIPE instead of ending the process,
    // and run still gets to write its results.
    std::signal(SIGPIPE, SIG_IGN);
}

// Serves every connection until one of them ends (the machine stopped) or a stop is asked for;
// plugs and pulls the modules on the way, as the timeline says.
void serve(std::vector<redir_module>& modules, kald12_emu::bus_timeline& timeline) {
    std::vector<pollfd> polled(modules.size());
    kald12_emu::start_timeline(timeline, clock::now());
    while (stop_requested == 0) {
        kald12_redir::run_timeline(modules, timeline, clock::now());
        std::optional<clock::time_point> deadline = kald12_emu::next_due(timeline);
        for (std::size_t i = 0; i < modules.size(); ++i) {
            kald12_redir::send_output(modules[i]);
            if (modules[i].closed) {
                return;
            }
            const short output = kald12_redir::has_output(modules[i]) ? POLLOUT : 0;
            polled[i] = pollfd{modules[i].socket, static_cast<short>(POLLIN | output), 0};
            const auto due = kald12_redir::next_deadline(modules[i]);
            if (due && (!deadline || *due < *deadline)) {
                deadline = due;
            }
        }
        int timeout_ms = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
            timeout_ms = static_cast<int>(std::max<long>(left.count(), 0));
        }
        if (poll(polled.data(), polled.size(), timeout_ms) < 0 && errno != EINTR) {
            return;
        }
        for (std::size_t i = 0; i < modules.size(); ++i) {
            if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                !kald12_redir::take_input(modules[i])) {
                return;
            }
            kald12_redir::run_deadlines(modules[i], clock::now());
        }
    }
}

// Listens at every module's socket, then takes the one connection of each, in order.
bool connect_all(const kald12_redir::redir_settings& settings, std::vector<redir_module>& modules,
                 std::vector<int>& listeners) {
    // All sockets listen before the first accept, so the machine can connect to a later one while
    // an earlier one is still being waited for.
    for (const std::string& path : settings.sockets) {
        const int listener = kald12_redir::listen_at(path);
        if (listener < 0) {
            say(modules.front().messages, "cannot listen at %s: %s", path.c_str(),
                std::strerror(errno));
            return false;
        }
        // Added only on success, so the list tells run which sockets it has to close and unlink.
        listeners.push_back(listener);
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        const int connection = kald12_redir::accept_one(listeners[i]);
        if (connection < 0 || !kald12_redir::open_connection(modules[i], connection)) {
            // A stop signal that interrupts the wait is no fault worth a message, but it still
            // counts as not connected.
            if (stop_requested == 0) {
                say(modules[i].messages, "no connection at %s: %s", settings.sockets[i].c_str(),
                    std::strerror(errno));
            }
            return false;
        }
    }
    return true;
}

int run(const kald12_redir::redir_settings& settings, const kald12_emu::message_log& log) {
    const auto& setups = settings.shared.modules;
    std::vector<redir_module> modules(setups.size());
    std::vector<kald12_model::module_state*> states;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        redir_module& module = modules[i];
        module.number = static_cast<int>(i) + 1;
        module.model = kald12_model::start_module(setups[i].model);
        module.restart_delay_ms = setups[i].restart_delay_ms;
        module.never_returns = setups[i].never_returns;
        module.messages = log;
        states.push_back(&module.model);
    }
    if (!kald12_emu::read_flashes(settings.shared, states, log)) {
        return 1;
    }

    kald12_emu::bus_timeline timeline = kald12_emu::make_timeline(setups);
    kald12_redir::join_timeline(modules, timeline);
    std::vector<int> listeners;
    const bool ready = connect_all(settings, modules, listeners);
    if (ready) {
        serve(modules, timeline);
    }
    for (redir_module& module : modules) {
        kald12_redir::close_connection(module);
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        close(listeners[i]);
        unlink(settings.sockets[i].c_str());
    }
    for (const redir_module& module : modules) {
        kald12_emu::tell(log, "module %d: %ld requests, %d resets, %d times on the bus",
                         module.number, module.model.requests, module.model.resets,
                         module.attachments);
    }
    const std::vector<const kald12_model::module_state*> results(states.begin(), states.end());
    const bool written = kald12_emu::write_results(settings.shared, results, log);
    return ready && written ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    kald12_redir::redir_settings settings;
    const auto parsed = kald12_redir::parse_redir_options(
        std::span<const char* const>(argv + 1, argv + argc), settings);
    // Starts out on stderr, so that errors in the options and in opening the log file can be seen.
    kald12_emu::message_log log{stderr, false, "kald12-redir"};
    if (parsed.status == kald12_emu::parse_status::help) {
        std::printf("%s%s", USAGE, kald12_redir::redir_options_help().c_str());
        return 0;
    }
    if (parsed.status == kald12_emu::parse_status::error) {
        say(log, "%s (see kald12-redir --help)", parsed.error.c_str());
        return EXIT_USAGE;
    }

    const std::string& log_path = settings.shared.message_log;
    if (!log_path.empty()) {
        // Appends, so messages from earlier runs stay in the file.
        log.out = std::fopen(log_path.c_str(), "a");
        if (log.out == nullptr) {
            log.out = stderr;
            say(log, "cannot open the log %s: %s", log_path.c_str(), std::strerror(errno));
            return 1;
        }
    }
    log.verbose = settings.shared.verbose;
    // Installed before run, whose first wait is for the connections, so a stop there still reaches
    // the cleanup.
    catch_stop_signals();
    const int status = run(settings, log);
    if (log.out != stderr) {
        std::fclose(log.out);
    }
    return status;
}
