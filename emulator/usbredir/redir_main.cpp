// kald12-redir: the emulated KALD12 module for a virtual machine. It listens on a Unix socket for
// a usbredir chardev, and the machine's USB controller sees the module (and, if asked, a second
// one on another socket) plugged in. It serves the machine until the machine hangs up, then
// leaves the module's flash and request log behind where the options say.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "emulator_options.h"
#include "module_results.h"
#include "redir_module.h"
#include "redir_socket.h"

namespace {

using kald12_redir::clock;
using kald12_redir::redir_module;

constexpr int EXIT_USAGE = 2;
constexpr std::string_view SOCKET_OPTION = "--socket=";
constexpr std::string_view SECOND_SOCKET_OPTION = "--second-socket=";
constexpr std::string_view SECOND_FLASH_OPTION = "--second-flash-out=";

constexpr const char* USAGE =
    R"(Usage: kald12-redir --socket=PATH [--second-module --second-socket=PATH] [OPTION]...
The emulated module for a virtual machine: listens at PATH for a usbredir chardev (QEMU:
-chardev socket,id=ID,path=PATH -device usb-redir,chardev=ID) and serves the machine until it
hangs up.
  --socket=PATH               where the module's machine connects
  --second-socket=PATH        where the second module's machine connects (with --second-module)
  --second-flash-out=FILE     write the second module's flash at the end
)";

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int /*signal*/) {
    stop_requested = 1;
}

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop; // without SA_RESTART: a blocked accept or poll returns
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

struct transport_settings {
    std::vector<std::string> sockets;
    std::string second_flash_out;
    std::string error;
};

// The options that are this transport's own, and the shared ones it cannot carry out: over
// usbredir the machine's own kernel opens, configures and claims the module.
transport_settings read_transport_options(const kald12_emu::parse_result& parsed) {
    transport_settings transport;
    std::string first;
    std::string second;
    for (const std::string& option : parsed.unknown) {
        if (option.starts_with(SOCKET_OPTION)) {
            first = option.substr(SOCKET_OPTION.size());
        } else if (option.starts_with(SECOND_SOCKET_OPTION)) {
            second = option.substr(SECOND_SOCKET_OPTION.size());
        } else if (option.starts_with(SECOND_FLASH_OPTION)) {
            transport.second_flash_out = option.substr(SECOND_FLASH_OPTION.size());
        } else {
            transport.error = "unknown option " + option;
            return transport;
        }
    }
    const kald12_emu::emulator_settings& s = parsed.settings;
    if (!s.program.empty()) {
        transport.error = "the program runs in the virtual machine: nothing goes after --";
    } else if (s.open_refused || s.set_configuration_failure != kald12_emu::usb_failure::none ||
               s.claim_failure != kald12_emu::usb_failure::none) {
        transport.error = "--refuse-open, --fail-set-configuration and --fail-claim are decided "
                          "by the machine's kernel, not by a module over usbredir";
    } else if (first.empty()) {
        transport.error = "--socket=PATH is needed";
    } else if (s.second_module != !second.empty() ||
               (!s.second_module && !transport.second_flash_out.empty())) {
        transport.error = "--second-socket=PATH and --second-flash-out=FILE need --second-module, "
                          "and --second-module needs --second-socket=PATH";
    } else {
        transport.sockets.push_back(first);
        if (!second.empty()) {
            transport.sockets.push_back(second);
        }
    }
    return transport;
}

// Serves every connection until one of them ends (the machine stopped) or a stop is asked for.
void serve(std::vector<redir_module>& modules) {
    std::vector<pollfd> polled(modules.size());
    while (stop_requested == 0) {
        std::optional<clock::time_point> deadline;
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

bool write_results(const kald12_emu::emulator_settings& settings,
                   const transport_settings& transport, const std::vector<redir_module>& modules,
                   std::FILE* messages) {
    bool written = true;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::string& path = i == 0 ? settings.flash_out : transport.second_flash_out;
        if (!path.empty() && !kald12_emu::write_flash(path, modules[i].model)) {
            std::fprintf(messages, "kald12-redir: cannot write %s\n", path.c_str());
            written = false;
        }
    }
    if (!settings.request_log.empty()) {
        std::vector<const kald12_model::module_state*> states;
        for (const redir_module& module : modules) {
            states.push_back(&module.model);
        }
        if (!kald12_emu::write_request_log(settings.request_log, states)) {
            std::fprintf(messages, "kald12-redir: cannot write %s\n", settings.request_log.c_str());
            written = false;
        }
    }
    return written;
}

int run(const kald12_emu::emulator_settings& settings, const transport_settings& transport,
        std::FILE* messages) {
    const std::vector<std::string>& sockets = transport.sockets;
    std::vector<redir_module> modules(sockets.size());
    for (std::size_t i = 0; i < modules.size(); ++i) {
        redir_module& module = modules[i];
        module.number = static_cast<int>(i) + 1;
        // The second module is a bystander: operative, as it comes, and free of faults.
        module.model =
            kald12_model::start_module(i == 0 ? settings.module : kald12_model::module_settings{});
        if (i == 0 && !settings.flash_in.empty() &&
            !kald12_emu::read_flash(settings.flash_in, module.model)) {
            std::fprintf(messages, "kald12-redir: cannot read a flash of %zu bytes from %s\n",
                         kald12_model::FLASH_SIZE, settings.flash_in.c_str());
            return 1;
        }
        module.restart_delay_ms = settings.restart_delay_ms;
        module.never_returns = i == 0 && settings.never_returns;
        module.messages = {messages, settings.verbose};
    }

    std::vector<int> listeners;
    bool ready = true;
    for (const std::string& path : sockets) {
        const int listener = kald12_redir::listen_at(path);
        if (listener < 0) {
            std::fprintf(messages, "kald12-redir: cannot listen at %s: %s\n", path.c_str(),
                         std::strerror(errno));
            ready = false;
            break;
        }
        listeners.push_back(listener);
    }
    for (std::size_t i = 0; ready && i < listeners.size(); ++i) {
        const int connection = kald12_redir::accept_one(listeners[i]);
        ready = connection >= 0 && kald12_redir::open_connection(modules[i], connection);
        if (!ready && stop_requested == 0) {
            std::fprintf(messages, "kald12-redir: no connection at %s: %s\n", sockets[i].c_str(),
                         std::strerror(errno));
        }
    }
    if (ready) {
        serve(modules);
    }
    for (redir_module& module : modules) {
        kald12_redir::close_connection(module);
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        close(listeners[i]);
        unlink(sockets[i].c_str());
    }
    if (settings.verbose) {
        for (const redir_module& module : modules) {
            std::fprintf(messages, "module %d: %ld requests, %d resets, %d times on the bus\n",
                         module.number, module.model.requests, module.model.resets,
                         module.attachments);
        }
    }
    const bool written = write_results(settings, transport, modules, messages);
    return ready && written ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[]) {
    const kald12_emu::parse_result parsed =
        kald12_emu::parse_options(std::span<const char* const>(argv + 1, argv + argc));
    if (parsed.status == kald12_emu::parse_status::help) {
        std::printf("%s%s", USAGE, kald12_emu::options_help().data());
        return 0;
    }
    const transport_settings transport = read_transport_options(parsed);
    const std::string& error =
        parsed.status == kald12_emu::parse_status::error ? parsed.error : transport.error;
    if (!error.empty()) {
        std::fprintf(stderr, "kald12-redir: %s\nTry kald12-redir --help\n", error.c_str());
        return EXIT_USAGE;
    }

    std::FILE* messages = stderr;
    if (!parsed.settings.message_log.empty()) {
        messages = std::fopen(parsed.settings.message_log.c_str(), "w");
        if (messages == nullptr) {
            std::fprintf(stderr, "kald12-redir: cannot write %s\n",
                         parsed.settings.message_log.c_str());
            return 1;
        }
    }
    catch_stop_signals();
    const int status = run(parsed.settings, transport, messages);
    if (messages != stderr) {
        std::fclose(messages);
    }
    return status;
}
