#include "redir_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <unistd.h>
#include <usbredirparser.h>

#include "usb_identity.h"

namespace kald12_redir {
namespace {

constexpr const char* PROTOCOL_VERSION = "kald12-redir 1.0";
constexpr std::uint8_t INVALID = usb_redir_type_invalid;

// The pointer is the one set_callbacks stored in the parser, so a redir_module must stay at its
// address for as long as its parser exists.
redir_module& module_of(void* priv) {
    return *static_cast<redir_module*>(priv);
}

void tell(const redir_module& module, const char* what) {
    kald12_emu::tell(module.messages, "module %d: %s", module.number, what);
}

void report(const redir_module& module, kald12_emu::bus_event event) {
    if (module.on_event) {
        module.on_event(event);
    }
}

// The parser's own complaints are worth seeing always, its news only when asked, and its
// packet-by-packet debugging never: it would slow every exchange.
void parser_log(void* priv, int level, const char* message) {
    const redir_module& module = module_of(priv);
    // The library's levels rise from errors to debugging, so a message is shown when its level is
    // at or below the limit.
    const int shown = module.messages.verbose ? usbredirparser_info : usbredirparser_warning;
    if (level <= shown) {
        kald12_emu::say(module.messages, "module %d: usbredir: %s", module.number, message);
    }
}

// The parser takes 0 as "nothing for now" and a negative result as an error. read() reports the
// end of the connection as 0, so that case has to be turned into -1 here; passed on as it is, a
// hang-up would look like an idle peer.
int parser_read(void* priv, std::uint8_t* data, int count) {
    redir_module& module = module_of(priv);
    const ssize_t got = read(module.socket, data, static_cast<std::size_t>(count));
    if (got > 0) {
        return static_cast<int>(got);
    }
    // An interrupted call counts as nothing for now: the bytes are still in the socket and the
    // next round fetches them.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return 0;
    }
    module.closed = true; // end of the connection (0) or a failure
    return -1;
}

// A short count is fine: the parser keeps the rest of the packet and offers it again at the next
// write.
int parser_write(void* priv, std::uint8_t* data, int count) {
    redir_module& module = module_of(priv);
    const ssize_t put = write(module.socket, data, static_cast<std::size_t>(count));
    if (put >= 0) {
        return static_cast<int>(put);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    // Setting closed here makes take_input return false and has_output stop asking for more
    // writes.
    module.closed = true;
    return -1;
}

// ep_info and the interface lists are indexed by endpoint: OUT endpoints 0-15, IN ones 16-31.
constexpr int endpoint_index(std::uint8_t endpoint) {
    // The direction bit 0x80 moves down to 0x10, which adds 16 for IN endpoints: 0x81 gives 0x10 |
    // 0x01 = 17, while 0x01 stays 1.
    return ((endpoint & 0x80) >> 3) | (endpoint & 0x0F);
}

void attach(redir_module& module) {
    usb_redir_interface_info_header interfaces{};
    interfaces.interface_count = 1;
    interfaces.interface[0] = MODULE_INTERFACE;
    interfaces.interface_class[0] = VENDOR_CLASS;
    usbredirparser_send_interface_info(module.parser, &interfaces);

    usb_redir_ep_info_header endpoints{};
    std::ranges::fill(endpoints.type, INVALID);
    for (const std::uint8_t control : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
        endpoints.type[endpoint_index(control)] = usb_redir_type_control;
        endpoints.max_packet_size[endpoint_index(control)] = MAX_PACKET_SIZE;
    }
    for (const std::uint8_t bulk : {BULK_OUT, BULK_IN}) {
        endpoints.type[endpoint_index(bulk)] = usb_redir_type_bulk;
        endpoints.interface[endpoint_index(bulk)] = MODULE_INTERFACE;
        endpoints.max_packet_size[endpoint_index(bulk)] = MAX_PACKET_SIZE;
    }
    usbredirparser_send_ep_info(module.parser, &endpoints);

    usb_redir_device_connect_header device{};
    device.speed = usb_redir_speed_full;
    device.vendor_id = MODULE_VENDOR;
    device.product_id = MODULE_PRODUCT;
    device.device_version_bcd = MODULE_RELEASE;
    usbredirparser_send_device_connect(module.parser, &device);

    module.state = attachment::attached;
    module.return_at.reset();
    module.configuration = 0;
    const bool back = module.attachments > 0;
    ++module.attachments;
    const bool loader = module.model.mode == kald12_model::module_mode::loader;
    tell(module, loader ? "on the bus, loader" : "on the bus, operative");
    if (back && loader) {
        report(module, kald12_emu::bus_event::loader);
    } else if (back && module.model.loader_resets > 0) {
        report(module, kald12_emu::bus_event::rebooted);
    }
}

// The module leaves the bus, as it does when it restarts: what the host had posted and what the
// module had ready is lost with it.
void detach(redir_module& module, bool comes_back) {
    usbredirparser_send_device_disconnect(module.parser);
    module.pending_reads.clear();
    module.replies.clear();
    module.leave_at.reset();
    const bool acknowledged =
        usbredirparser_peer_has_cap(module.parser, usb_redir_cap_device_disconnect_ack) != 0;
    module.state = acknowledged ? attachment::detaching : attachment::away;
    if (comes_back) {
        module.return_at = clock::now() + std::chrono::milliseconds(module.restart_delay_ms);
    }
    tell(module, comes_back ? "off the bus, restarting" : "off the bus for good");
    report(module, kald12_emu::bus_event::left);
}

usb_redir_bulk_packet_header bulk_header(std::uint8_t endpoint, std::uint8_t status,
                                         std::size_t length) {
    usb_redir_bulk_packet_header header{};
    header.endpoint = endpoint;
    header.status = status;
    // The length travels in two 16-bit halves: 70000 is 0x11170, so length holds 0x1170 (4464) and
    // length_high holds 1.
    header.length = static_cast<std::uint16_t>(length & 0xFFFF);
    header.length_high = static_cast<std::uint16_t>(length >> 16);
    return header;
}

// Completes a posted read (or refuses a transfer) with the bytes that go back to the host.
void answer_bulk(redir_module& module, std::uint64_t id, std::uint8_t endpoint, std::uint8_t status,
                 std::span<const std::uint8_t> bytes) {
    usb_redir_bulk_packet_header header = bulk_header(endpoint, status, bytes.size());
    // The parser copies the bytes; it only wants them writable.
    std::array<std::uint8_t, kald12_model::MAX_PACKET> copy{};
    // The copy is not bounded by the destination, so callers must pass at most MAX_PACKET bytes.
    // Refusals pass an empty span, and then the parser gets a null pointer instead of the buffer.
    std::ranges::copy(bytes, copy.begin());
    usbredirparser_send_bulk_packet(module.parser, id, &header,
                                    bytes.empty() ? nullptr : copy.data(),
                                    static_cast<int>(bytes.size()));
}

// Completes a write: the host takes the length as the bytes the module received.
void acknowledge_write(redir_module& module, std::uint64_t id, std::uint8_t status,
                       std::size_t length) {
    usb_redir_bulk_packet_header header = bulk_header(BULK_OUT, status, length);
    // The length in the header stands for bytes received, not for bytes that follow, so no data
    // goes with it.
    usbredirparser_send_bulk_packet(module.parser, id, &header, nullptr, 0);
}

// Pairs posted reads with what the module has to say: each answer (a reply or a stall) answers
// the oldest read.
void serve_reads(redir_module& module) {
    // The loop ends when either queue runs dry. With reads 7 and 8 posted and one reply ready,
    // read 7 gets the reply and read 8 stays queued for the next one.
    while (!module.pending_reads.empty() && !module.replies.empty()) {
        const std::uint64_t id = module.pending_reads.front();
        // This is a reference into the queue, so the entry may be popped only after the answer has
        // been sent.
        const kald12_model::transfer_plan& answer = module.replies.front();
        if (answer.in == kald12_model::in_end::stalled) {
            answer_bulk(module, id, BULK_IN, usb_redir_stall, {});
        } else {
            // The reply sits in a fixed buffer; reply_length says how much of it counts, and only
            // that part goes to the host.
            answer_bulk(module, id, BULK_IN, usb_redir_success,
                        std::span(answer.reply).first(answer.reply_length));
        }
        module.replies.pop_front();
        module.pending_reads.pop_front();
    }
    // A read left over waits; the host cancels it when its time-out passes.
}

void take_request(redir_module& module, std::uint64_t id, std::span<const std::uint8_t> request) {
    using kald12_model::bus_move;
    using kald12_model::in_end;
    const kald12_model::transfer_plan plan = kald12_model::handle_request(module.model, request);
    const kald12_model::request_record& taken = module.model.log.back();
    if (taken.mode == kald12_model::module_mode::loader &&
        taken.command == kald12_model::DATA_WRITE_COMMAND) {
        report(module, kald12_emu::bus_event::writing); // the timeline counts the first only
    }
    if (plan.out == kald12_model::out_end::stalled) {
        tell(module, "the OUT endpoint stalls");
        acknowledge_write(module, id, usb_redir_stall, 0);
        return;
    }
    acknowledge_write(module, id, usb_redir_success, plan.taken);
    if (plan.taken < request.size()) {
        tell(module, "only part of that request taken");
    }
    if (plan.then == bus_move::vanishes) {
        detach(module, false);
        return;
    }
    if (plan.then == bus_move::restarts) {
        if (plan.leave_after_ms > 0) {
            module.replies.clear(); // the restarted firmware knows nothing of earlier replies
            // A second reset while it stays does not put off its leaving, as over umockdev.
            if (!module.leave_at) {
                module.leave_at = clock::now() + std::chrono::milliseconds(plan.leave_after_ms);
            }
            tell(module, "restarted, still on the bus at its old address");
            return;
        }
        detach(module, !module.never_returns);
        return;
    }
    if (plan.in == in_end::nothing) {
        tell(module, "no answer to that request");
        return;
    }
    if (plan.in == in_end::stalled) {
        tell(module, "the IN endpoint stalls");
    }
    module.replies.push_back(plan);
    serve_reads(module);
}

// Sorts bulk traffic by endpoint. The data buffer belongs to this callback and is freed once at
// the end, so no branch may return early.
void on_bulk_packet(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* header,
                    std::uint8_t* data, int data_length) {
    redir_module& module = module_of(priv);
    const std::uint8_t endpoint = header->endpoint;
    if (module.state != attachment::attached) {
        // Sent before the host learnt that the module had left: it goes nowhere.
        answer_bulk(module, id, endpoint, usb_redir_ioerror, {});
    } else if (endpoint == BULK_OUT) {
        // The span looks into the parser's buffer, which is freed below; nothing may hold on to it
        // after take_request returns.
        take_request(module, id, std::span(data, static_cast<std::size_t>(data_length)));
    } else if (endpoint == BULK_IN) {
        // The read is queued even if a reply is ready, so that it cannot overtake older reads.
        module.pending_reads.push_back(id);
        serve_reads(module);
    } else {
        answer_bulk(module, id, endpoint, usb_redir_inval, {});
    }
    usbredirparser_free_packet_data(module.parser, data);
}

void on_cancel(void* priv, std::uint64_t id) {
    redir_module& module = module_of(priv);
    // A read that was answered while the cancel was on its way is no longer in the list. It then
    // gets no second completion, since the host has one for that id already. Writes are completed
    // on arrival and so are never found here.
    const auto read = std::ranges::find(module.pending_reads, id);
    if (read != module.pending_reads.end()) {
        module.pending_reads.erase(read);
        answer_bulk(module, id, BULK_IN, usb_redir_cancelled, {});
    }
}

void on_control_packet(void* priv, std::uint64_t id, usb_redir_control_packet_header* header,
                       std::uint8_t* data, int data_length) {
    redir_module& module = module_of(priv);
    const setup_packet setup{header->requesttype, header->request, header->value, header->index,
                             header->length};
    const control_answer answer = answer_control(setup);
    // The reply starts as a copy of the request's header, so endpoint, request, value and index go
    // back unchanged for the host to match.
    usb_redir_control_packet_header reply = *header;
    const bool to_host = (header->endpoint & 0x80) != 0;
    reply.status = answer.stall ? usb_redir_stall : usb_redir_success;
    // Towards the host the length is what the module supplies: a request for 64 bytes of an
    // 18-byte descriptor reports 18. In the other direction it is the number of bytes that
    // arrived.
    reply.length = static_cast<std::uint16_t>(to_host ? answer.length : data_length);
    std::array<std::uint8_t, 64> bytes = answer.bytes;
    // Data goes along only with a successful request towards the host that has something to
    // return; a stall or an empty answer is a bare header.
    const bool with_data = to_host && !answer.stall && answer.length > 0;
    usbredirparser_send_control_packet(module.parser, id, &reply,
                                       with_data ? bytes.data() : nullptr,
                                       with_data ? static_cast<int>(answer.length) : 0);
    usbredirparser_free_packet_data(module.parser, data);
}

void on_set_configuration(void* priv, std::uint64_t id,
                          usb_redir_set_configuration_header* request) {
    redir_module& module = module_of(priv);
    usb_redir_configuration_status_header status{};
    // Configuration 0 is valid too: it puts the device back to unconfigured.
    const bool known =
        request->configuration == 0 || request->configuration == MODULE_CONFIGURATION;
    if (known) {
        module.configuration = request->configuration;
    }
    status.status = known ? usb_redir_success : usb_redir_stall;
    // After a refused request this is the configuration still in force, not the one asked for.
    status.configuration = module.configuration;
    usbredirparser_send_configuration_status(module.parser, id, &status);
}

void on_get_configuration(void* priv, std::uint64_t id) {
    redir_module& module = module_of(priv);
    usb_redir_configuration_status_header status{};
    status.status = usb_redir_success;
    status.configuration = module.configuration;
    usbredirparser_send_configuration_status(module.parser, id, &status);
}

void on_set_alt_setting(void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* request) {
    redir_module& module = module_of(priv);
    usb_redir_alt_setting_status_header status{};
    // The interface has the single alternate setting 0, so there is nothing to store; choosing it
    // again succeeds and any other choice stalls.
    const bool known = request->interface == MODULE_INTERFACE && request->alt == 0;
    status.status = known ? usb_redir_success : usb_redir_stall;
    status.interface = request->interface;
    status.alt = 0;
    usbredirparser_send_alt_setting_status(module.parser, id, &status);
}

void on_get_alt_setting(void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* request) {
    redir_module& module = module_of(priv);
    usb_redir_alt_setting_status_header status{};
    status.status = request->interface == MODULE_INTERFACE ? usb_redir_success : usb_redir_inval;
    status.interface = request->interface;
    status.alt = 0;
    usbredirparser_send_alt_setting_status(module.parser, id, &status);
}

// A bus reset puts the module's USB side back to its default state; its firmware runs on.
void on_reset(void* priv) {
    redir_module& module = module_of(priv);
    // Posted reads, waiting replies and a planned leaving time all survive the reset.
    module.configuration = 0;
}

void on_hello(void* priv, usb_redir_hello_header* /*hello*/) {
    redir_module& module = module_of(priv);
    module.greeted = true;
    if (module.state == attachment::waiting && module.plugged_in) {
        attach(module);
    }
}

void on_disconnect_ack(void* priv) {
    redir_module& module = module_of(priv);
    // From here on return_at counts: next_deadline and run_deadlines ignore it while the module is
    // still detaching. An acknowledgement in any other state changes nothing.
    if (module.state == attachment::detaching) {
        module.state = attachment::away;
    }
}

// The module has no isochronous, interrupt or stream endpoints: such requests are refused.
void on_start_iso(void* priv, std::uint64_t id, usb_redir_start_iso_stream_header* request) {
    usb_redir_iso_stream_status_header status{usb_redir_inval, request->endpoint};
    usbredirparser_send_iso_stream_status(module_of(priv).parser, id, &status);
}
// Stopping succeeds although starting is refused: nothing is running, so the state the host asks
// for already holds. The other stop and free requests below follow the same rule.
void on_stop_iso(void* priv, std::uint64_t id, usb_redir_stop_iso_stream_header* request) {
    usb_redir_iso_stream_status_header status{usb_redir_success, request->endpoint};
    usbredirparser_send_iso_stream_status(module_of(priv).parser, id, &status);
}
void on_start_interrupt(void* priv, std::uint64_t id,
                        usb_redir_start_interrupt_receiving_header* request) {
    usb_redir_interrupt_receiving_status_header status{usb_redir_inval, request->endpoint};
    usbredirparser_send_interrupt_receiving_status(module_of(priv).parser, id, &status);
}
void on_stop_interrupt(void* priv, std::uint64_t id,
                       usb_redir_stop_interrupt_receiving_header* request) {
    usb_redir_interrupt_receiving_status_header status{usb_redir_success, request->endpoint};
    usbredirparser_send_interrupt_receiving_status(module_of(priv).parser, id, &status);
}
void on_alloc_streams(void* priv, std::uint64_t id, usb_redir_alloc_bulk_streams_header* request) {
    // The 0 is the number of streams granted.
    usb_redir_bulk_streams_status_header status{request->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(module_of(priv).parser, id, &status);
}
void on_free_streams(void* priv, std::uint64_t id, usb_redir_free_bulk_streams_header* request) {
    usb_redir_bulk_streams_status_header status{request->endpoints, 0, usb_redir_success};
    usbredirparser_send_bulk_streams_status(module_of(priv).parser, id, &status);
}
// Refusing buffered receiving leaves the host to post its bulk reads one by one, which is what
// serve_reads relies on.
void on_start_bulk_receiving(void* priv, std::uint64_t id,
                             usb_redir_start_bulk_receiving_header* request) {
    usb_redir_bulk_receiving_status_header status{request->stream_id, request->endpoint,
                                                  usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(module_of(priv).parser, id, &status);
}
void on_stop_bulk_receiving(void* priv, std::uint64_t id,
                            usb_redir_stop_bulk_receiving_header* request) {
    usb_redir_bulk_receiving_status_header status{request->stream_id, request->endpoint,
                                                  usb_redir_success};
    usbredirparser_send_bulk_receiving_status(module_of(priv).parser, id, &status);
}
// Isochronous packets have no completion to send back, but the buffer still has to be freed here.
void on_iso_packet(void* priv, std::uint64_t /*id*/, usb_redir_iso_packet_header* /*header*/,
                   std::uint8_t* data, int /*data_length*/) {
    usbredirparser_free_packet_data(module_of(priv).parser, data);
}
void on_interrupt_packet(void* priv, std::uint64_t id, usb_redir_interrupt_packet_header* header,
                         std::uint8_t* data, int /*data_length*/) {
    usb_redir_interrupt_packet_header reply{header->endpoint, usb_redir_inval, 0};
    usbredirparser_send_interrupt_packet(module_of(priv).parser, id, &reply, nullptr, 0);
    usbredirparser_free_packet_data(module_of(priv).parser, data);
}
void on_filter_reject(void* /*priv*/) {}
void on_filter(void* /*priv*/, usbredirfilter_rule* rules, int /*count*/) {
    std::free(rules); // ours to free; the module offers itself to any host
}

// Has to run between creating and initialising the parser: the parser reaches the module, its
// socket and its log only through these fields.
void set_callbacks(usbredirparser& parser, redir_module& module) {
    parser.priv = &module;
    parser.log_func = parser_log;
    parser.read_func = parser_read;
    parser.write_func = parser_write;
    parser.hello_func = on_hello;
    parser.reset_func = on_reset;
    parser.set_configuration_func = on_set_configuration;
    parser.get_configuration_func = on_get_configuration;
    parser.set_alt_setting_func = on_set_alt_setting;
    parser.get_alt_setting_func = on_get_alt_setting;
    parser.start_iso_stream_func = on_start_iso;
    parser.stop_iso_stream_func = on_stop_iso;
    parser.start_interrupt_receiving_func = on_start_interrupt;
    parser.stop_interrupt_receiving_func = on_stop_interrupt;
    parser.alloc_bulk_streams_func = on_alloc_streams;
    parser.free_bulk_streams_func = on_free_streams;
    parser.start_bulk_receiving_func = on_start_bulk_receiving;
    parser.stop_bulk_receiving_func = on_stop_bulk_receiving;
    parser.cancel_data_packet_func = on_cancel;
    parser.filter_reject_func = on_filter_reject;
    parser.filter_filter_func = on_filter;
    parser.device_disconnect_ack_func = on_disconnect_ack;
    parser.control_packet_func = on_control_packet;
    parser.bulk_packet_func = on_bulk_packet;
    parser.iso_packet_func = on_iso_packet;
    parser.interrupt_packet_func = on_interrupt_packet;
}

} // namespace

// On failure, who closes the socket depends on how far this got. If the flags cannot be set,
// module.socket is untouched and the caller still holds the descriptor; if no parser can be
// created, the module already has it and close_connection closes it.
bool open_connection(redir_module& module, int socket) {
    const int flags = fcntl(socket, F_GETFL);
    // take_input reads until the socket has no more, which on a blocking socket would hang instead
    // of returning.
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        return false;
    }
    module.socket = socket;
    module.parser = usbredirparser_create();
    if (module.parser == nullptr) {
        return false;
    }
    set_callbacks(*module.parser, module);
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    // A capability takes effect when both sides announce it. The disconnect acknowledgement
    // decides whether detach waits, and the 32-bit bulk length is what gives length_high its
    // meaning.
    for (const int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                          usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                          usb_redir_cap_32bits_bulk_length}) {
        usbredirparser_caps_set_cap(caps, cap);
    }
    // The flag makes this end the side that owns the device. Initialising also queues the hello,
    // which leaves with the first send_output.
    usbredirparser_init(module.parser, PROTOCOL_VERSION, caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
    return true;
}

// Both fields go back to their empty values, so a second call does nothing, and a connection that
// was only half opened can be closed as well.
void close_connection(redir_module& module) {
    if (module.parser != nullptr) {
        usbredirparser_destroy(module.parser);
        module.parser = nullptr;
    }
    if (module.socket >= 0) {
        close(module.socket);
        module.socket = -1;
    }
}

// The callbacks run inside usbredirparser_do_read, so module state may have changed and output may
// be queued when this returns.
bool take_input(redir_module& module) {
    while (!module.closed) {
        const int result = usbredirparser_do_read(module.parser);
        if (result == 0) {
            break; // nothing more to read for now
        }
        // A parse error does not end the connection: the parser skips the bad packet and the loop
        // reads on. A read error ends the loop through closed, which parser_read has set.
        if (result == usbredirparser_read_parse_error) {
            kald12_emu::say(module.messages, "module %d: a packet from the host was not understood",
                            module.number);
        }
    }
    return !module.closed;
}

void send_output(redir_module& module) {
    // Writes until everything is out or the socket is full; in the second case poll says when
    // it takes more.
    if (!module.closed && usbredirparser_has_data_to_write(module.parser) > 0) {
        usbredirparser_do_write(module.parser);
    }
}

bool has_output(const redir_module& module) {
    return !module.closed && usbredirparser_has_data_to_write(module.parser) > 0;
}

void plug_in(redir_module& module) {
    module.plugged_in = true;
    tell(module, "plugged in");
    if (module.greeted && module.state == attachment::waiting && !module.pulled) {
        attach(module);
    }
}

void pull_out(redir_module& module) {
    module.pulled = true;
    module.plugged_in = false;
    module.return_at.reset();
    tell(module, "pulled out");
    if (module.state == attachment::attached) {
        detach(module, false);
    }
}

void join_timeline(std::vector<redir_module>& modules, kald12_emu::bus_timeline& timeline) {
    for (std::size_t index = 0; index < modules.size(); ++index) {
        modules[index].plugged_in = false;
        modules[index].on_event = [&timeline, index](kald12_emu::bus_event event) {
            kald12_emu::record_event(timeline, index, event, clock::now());
        };
    }
    for (const auto& step : kald12_emu::plug_at_start(timeline)) {
        if (step.kind == kald12_emu::step_kind::plug) {
            modules.at(step.module).plugged_in = true;
        }
    }
}

void run_timeline(std::vector<redir_module>& modules, kald12_emu::bus_timeline& timeline,
                  clock::time_point now) {
    for (const auto& step : kald12_emu::take_due(timeline, now)) {
        redir_module& module = modules.at(step.module);
        switch (step.kind) {
        case kald12_emu::step_kind::plug:
            plug_in(module);
            break;
        case kald12_emu::step_kind::pull:
            pull_out(module);
            break;
        case kald12_emu::step_kind::wait:
            kald12_emu::tell(module.messages, "module %d: waits for its port: module %zu is there",
                             module.number, step.holder + 1);
            break;
        }
    }
}

// Must agree with run_deadlines on which time counts in which state. While waiting or detaching
// there is none, because the next step is the peer's.
std::optional<clock::time_point> next_deadline(const redir_module& module) {
    if (module.state == attachment::attached) {
        return module.leave_at;
    }
    return module.state == attachment::away ? module.return_at : std::nullopt;
}

void run_deadlines(redir_module& module, clock::time_point now) {
    if (module.state == attachment::attached && module.leave_at && *module.leave_at <= now) {
        detach(module, !module.never_returns);
    } else if (module.state == attachment::away && module.return_at && *module.return_at <= now &&
               !module.pulled) {
        attach(module);
    }
}

} // namespace kald12_redir
