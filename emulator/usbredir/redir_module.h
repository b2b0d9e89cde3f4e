// One emulated module at the far end of one usbredir connection: the connection's USB host side,
// so that a virtual machine's USB controller sees the module plugged into one of its ports. The
// module model decides every answer on the bulk endpoints; this layer carries the answers, and
// takes the module off the bus and back when the model restarts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "bus_timeline.h"
#include "messages.h"
#include "module_model.h"

struct usbredirparser;

namespace kald12_redir {

using clock = std::chrono::steady_clock;

enum class attachment {
    waiting,   // the peer has not said hello yet
    attached,  // the module is on the bus
    detaching, // the module has left the bus; the peer has not acknowledged it yet
    away,      // off the bus; back at return_at, if set
};

struct redir_module {
    int number = 1; // for messages: the module's number in the options
    kald12_model::module_state model;
    int restart_delay_ms = 0;
    bool never_returns = false;
    kald12_emu::message_log messages{stderr, false, "kald12-redir"};
    // Whether the module is plugged in: it comes onto the bus once the peer has said hello. A
    // module pulled out stays off the bus for good.
    bool plugged_in = true;
    bool greeted = false; // the peer has said hello
    bool pulled = false;
    // Told what the module does that a plug or pull may wait for (--plug-at, --pull-at).
    std::function<void(kald12_emu::bus_event)> on_event;

    usbredirparser* parser = nullptr;
    int socket = -1;
    bool closed = false; // the peer hung up or the connection failed
    attachment state = attachment::waiting;
    std::optional<clock::time_point> return_at;
    std::optional<clock::time_point> leave_at; // a restarted module slow to leave the bus
    int attachments = 0;                       // how often the module came onto the bus
    // Reads of the IN endpoint that the host has posted and the module has not answered yet, and
    // answers (replies or stalls) the module has made that no read has fetched yet.
    std::deque<std::uint64_t> pending_reads;
    std::deque<kald12_model::transfer_plan> replies;
    std::uint8_t configuration = 0;
};

// Takes over a connected socket, made non-blocking, and greets the peer. False when the parser
// cannot be set up.
bool open_connection(redir_module& module, int socket);
void close_connection(redir_module& module);

// Parses what the peer sent, until the socket has nothing more. False once the connection is
// over (see closed).
bool take_input(redir_module& module);
// Sends what is queued for the peer, as far as the socket takes it.
void send_output(redir_module& module);
bool has_output(const redir_module& module);

// Plugs the module in: on the bus as soon as the peer has said hello (at once if it has).
void plug_in(redir_module& module);
// Pulls the module out for good: off the bus, what was posted lost, and it never comes back.
void pull_out(redir_module& module);

// Plugs and pulls the modules as the timeline says, from the modules there from the start on;
// each module tells the timeline what it does. The modules must stay where they are.
void join_timeline(std::vector<redir_module>& modules, kald12_emu::bus_timeline& timeline);
// Carries out the plugs and pulls due by now.
void run_timeline(std::vector<redir_module>& modules, kald12_emu::bus_timeline& timeline,
                  clock::time_point now);

// When the module next has something to do on its own (come back onto the bus), if ever.
std::optional<clock::time_point> next_deadline(const redir_module& module);
void run_deadlines(redir_module& module, clock::time_point now);

} // namespace kald12_redir
