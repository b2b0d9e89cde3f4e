// kald12-redir's side of the usbredir protocol, against a guest-side parser on a socket pair: what
// QEMU's usb-redir device relies on, without booting a machine. The system tests show the same
// against a real kernel; these say at once which packet went wrong.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <usbredirparser.h>
#include <vector>

#include <gtest/gtest.h>

#include "module_model.h"
#include "redir_module.h"

namespace {

using kald12_redir::redir_module;

struct bulk_answer {
    std::uint64_t id;
    std::uint8_t endpoint;
    std::uint8_t status;
    std::size_t length; // for a write: how many bytes the module took
    std::vector<std::uint8_t> bytes;
};

// What the guest side has received, in the terms of the protocol.
struct guest_view {
    usbredirparser* parser = nullptr;
    int socket = -1;
    std::vector<usb_redir_device_connect_header> connects;
    int disconnects = 0;
    std::optional<usb_redir_ep_info_header> endpoints;
    std::vector<bulk_answer> bulk;
    std::vector<std::vector<std::uint8_t>> control_data;
};

guest_view& view_of(void* priv) {
    return *static_cast<guest_view*>(priv);
}

int guest_read(void* priv, std::uint8_t* data, int count) {
    const ssize_t got = read(view_of(priv).socket, data, static_cast<std::size_t>(count));
    return got > 0 ? static_cast<int>(got) : 0;
}

int guest_write(void* priv, std::uint8_t* data, int count) {
    const ssize_t put = write(view_of(priv).socket, data, static_cast<std::size_t>(count));
    return put > 0 ? static_cast<int>(put) : 0;
}

void guest_connect(void* priv, usb_redir_device_connect_header* header) {
    view_of(priv).connects.push_back(*header);
}

// The guest-side parser acknowledges every disconnect by itself, as it does in QEMU.
void guest_disconnect(void* priv) {
    ++view_of(priv).disconnects;
}

void guest_ep_info(void* priv, usb_redir_ep_info_header* header) {
    view_of(priv).endpoints = *header;
}

void guest_bulk(void* priv, std::uint64_t id, usb_redir_bulk_packet_header* header,
                std::uint8_t* data, int length) {
    guest_view& view = view_of(priv);
    view.bulk.push_back({id, header->endpoint, header->status,
                         header->length | (std::size_t{header->length_high} << 16),
                         std::vector<std::uint8_t>(data, data + length)});
    usbredirparser_free_packet_data(view.parser, data);
}

void guest_control(void* priv, std::uint64_t /*id*/, usb_redir_control_packet_header* header,
                   std::uint8_t* data, int length) {
    guest_view& view = view_of(priv);
    if (header->status == usb_redir_success) {
        view.control_data.emplace_back(data, data + length);
    }
    usbredirparser_free_packet_data(view.parser, data);
}

void guest_log(void* /*priv*/, int /*level*/, const char* /*message*/) {}
// The parser calls whatever the packet asks for: the packets these tests do not look at still
// need a callback.
void guest_hello(void* /*priv*/, usb_redir_hello_header* /*header*/) {}
void guest_interface_info(void* /*priv*/, usb_redir_interface_info_header* /*header*/) {}

// Connects a module to a guest-side parser over a socket pair; the guest greets, and the module
// answers when the pumping starts.
void connect(redir_module& module, guest_view& guest, const kald12_model::module_settings& settings,
             int restart_delay_ms) {
    std::array<int, 2> sockets{};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets.data()), 0);
    module.model = kald12_model::start_module(settings);
    module.restart_delay_ms = restart_delay_ms;
    ASSERT_TRUE(kald12_redir::open_connection(module, sockets[0]));

    guest.socket = sockets[1];
    fcntl(guest.socket, F_SETFL, fcntl(guest.socket, F_GETFL) | O_NONBLOCK);
    guest.parser = usbredirparser_create();
    guest.parser->priv = &guest;
    guest.parser->log_func = guest_log;
    guest.parser->read_func = guest_read;
    guest.parser->write_func = guest_write;
    guest.parser->hello_func = guest_hello;
    guest.parser->interface_info_func = guest_interface_info;
    guest.parser->device_connect_func = guest_connect;
    guest.parser->device_disconnect_func = guest_disconnect;
    guest.parser->ep_info_func = guest_ep_info;
    guest.parser->bulk_packet_func = guest_bulk;
    guest.parser->control_packet_func = guest_control;
    // usbredirparser_init takes the capability words as a C array.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {}; // NOLINT(modernize-avoid-c-arrays)
    for (const int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                          usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                          usb_redir_cap_32bits_bulk_length}) {
        usbredirparser_caps_set_cap(caps, cap);
    }
    usbredirparser_init(guest.parser, "test guest", caps, USB_REDIR_CAPS_SIZE, 0);
}

void disconnect(redir_module& module, guest_view& guest) {
    kald12_redir::close_connection(module);
    if (guest.parser != nullptr) {
        usbredirparser_destroy(guest.parser);
        close(guest.socket);
    }
}

// One round of packets both ways.
void pump(redir_module& module, guest_view& guest) {
    usbredirparser_do_write(guest.parser);
    kald12_redir::take_input(module);
    kald12_redir::run_deadlines(module, std::chrono::steady_clock::now());
    kald12_redir::send_output(module);
    usbredirparser_do_read(guest.parser);
}

class redir_transport : public ::testing::Test {
  protected:
    void start(const kald12_model::module_settings& settings, int restart_delay_ms = 20) {
        connect(module, guest, settings, restart_delay_ms);
        ASSERT_TRUE(pump_until([&] { return guest.connects.size() == 1; }));
    }

    void TearDown() override { disconnect(module, guest); }

    // Moves packets both ways until the condition holds; false if it does not in time.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(1000)) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up || module.closed) {
                return false;
            }
            pump(module, guest);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Not const, though clang-tidy could make it so: it sends through the guest's parser.
    // NOLINTNEXTLINE(readability-make-member-function-const)
    void send_bulk(std::uint64_t id, std::uint8_t endpoint, std::vector<std::uint8_t> bytes,
                   std::uint16_t length) {
        usb_redir_bulk_packet_header header{};
        header.endpoint = endpoint;
        header.length = length;
        usbredirparser_send_bulk_packet(guest.parser, id, &header,
                                        bytes.empty() ? nullptr : bytes.data(),
                                        static_cast<int>(bytes.size()));
    }

    void send_request(std::uint64_t id, std::vector<std::uint8_t> bytes) {
        const auto length = static_cast<std::uint16_t>(bytes.size());
        send_bulk(id, 0x01, std::move(bytes), length);
    }

    void post_read(std::uint64_t id) { send_bulk(id, 0x81, {}, 64); }

    [[nodiscard]] const bulk_answer* answer_to(std::uint64_t id) const {
        for (const bulk_answer& answer : guest.bulk) {
            if (answer.id == id) {
                return &answer;
            }
        }
        return nullptr;
    }

    bool answered(std::uint64_t id) {
        return pump_until([&] { return answer_to(id) != nullptr; });
    }

    redir_module module;
    guest_view guest;
};

// Long past any answer or return these tests wait for (restart delays of 10-50 ms).
constexpr std::chrono::milliseconds NOTHING_COMES{300};

const std::vector<std::uint8_t> VERSION_REQUEST{0x01, 0x00};
const std::vector<std::uint8_t> RESET_REQUEST{0x02, 0x00};

TEST_F(redir_transport, announces_the_module_with_its_two_bulk_endpoints) {
    start({});
    const usb_redir_device_connect_header& device = guest.connects.front();
    EXPECT_EQ(device.vendor_id, 0x04D8);
    EXPECT_EQ(device.product_id, 0x3101);
    EXPECT_EQ(device.speed, usb_redir_speed_full);
    ASSERT_TRUE(guest.endpoints.has_value());
    for (int index = 0; index < 32; ++index) {
        const int expected = index == 0 || index == 16   ? usb_redir_type_control
                             : index == 1 || index == 17 ? usb_redir_type_bulk
                                                         : usb_redir_type_invalid;
        EXPECT_EQ(guest.endpoints->type[index], expected) << "endpoint index " << index;
    }
    EXPECT_EQ(guest.endpoints->max_packet_size[17], 64);
}

TEST_F(redir_transport, serves_the_device_descriptor_on_endpoint_0) {
    start({});
    usb_redir_control_packet_header setup{0x80, 0x06, 0x80, 0, 0x0100, 0, 64};
    usbredirparser_send_control_packet(guest.parser, 1, &setup, nullptr, 0);
    ASSERT_TRUE(pump_until([&] { return !guest.control_data.empty(); }));
    const std::vector<std::uint8_t>& descriptor = guest.control_data.front();
    ASSERT_EQ(descriptor.size(), 18U);
    EXPECT_EQ(descriptor[1], 0x01);
    EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x04D8);
    EXPECT_EQ(descriptor[10] | (descriptor[11] << 8), 0x3101);
}

TEST_F(redir_transport, acknowledges_a_request_and_answers_the_next_read_with_the_reply) {
    start({});
    send_request(1, VERSION_REQUEST);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answer_to(1)->status, usb_redir_success);
    EXPECT_EQ(answer_to(1)->length, 2U); // the whole request was taken

    post_read(2);
    ASSERT_TRUE(answered(2));
    const bulk_answer& reply = *answer_to(2);
    EXPECT_EQ(reply.endpoint, 0x81);
    EXPECT_EQ(reply.status, usb_redir_success);
    ASSERT_EQ(reply.bytes.size(), 64U);
    EXPECT_EQ(reply.bytes[0] | (reply.bytes[1] << 8), 0x0201); // the version command's reply
    EXPECT_EQ(reply.bytes[2] | (reply.bytes[3] << 8), 0x0103); // frm 1.3
}

// The host's time-out: a read that nothing answers stays posted until the host cancels it.
TEST_F(redir_transport, keeps_an_unanswered_read_until_the_host_cancels_it) {
    kald12_model::module_settings settings;
    settings.faults.push_back({kald12_model::fault_kind::no_answer, 1, -1, -1});
    start(settings);
    send_request(1, VERSION_REQUEST);
    post_read(2);
    ASSERT_TRUE(answered(1));
    EXPECT_FALSE(pump_until([&] { return answer_to(2) != nullptr; }, NOTHING_COMES));

    usbredirparser_send_cancel_data_packet(guest.parser, 2);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answer_to(2)->status, usb_redir_cancelled);
    EXPECT_TRUE(answer_to(2)->bytes.empty());
}

// A stall strikes the transfer that would carry the answer, once: the read for a version
// request, the write itself for a reset, which has no reply.
TEST_F(redir_transport, stalls_the_read_of_a_request_with_a_reply_once) {
    kald12_model::module_settings settings;
    settings.faults.push_back({kald12_model::fault_kind::stall, 1, -1, -1});
    start(settings);
    send_request(1, VERSION_REQUEST);
    post_read(2);
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(answer_to(1)->status, usb_redir_success);
    EXPECT_EQ(answer_to(2)->status, usb_redir_stall);

    send_request(3, VERSION_REQUEST); // the endpoint is not left halted
    post_read(4);
    ASSERT_TRUE(answered(4));
    EXPECT_EQ(answer_to(4)->status, usb_redir_success);
}

TEST_F(redir_transport, stalls_the_write_of_a_reset_and_stays_on_the_bus) {
    kald12_model::module_settings settings;
    settings.faults.push_back({kald12_model::fault_kind::stall, 1, -1, -1});
    start(settings);
    send_request(1, RESET_REQUEST);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answer_to(1)->status, usb_redir_stall);
    EXPECT_EQ(answer_to(1)->length, 0U);
    EXPECT_FALSE(pump_until([&] { return guest.disconnects > 0; }, NOTHING_COMES));
}

TEST_F(redir_transport, acknowledges_a_short_write_with_the_bytes_taken) {
    kald12_model::module_settings settings;
    settings.start_mode = kald12_model::module_mode::loader;
    settings.faults.push_back({kald12_model::fault_kind::short_write, 1, -1, -1});
    start(settings);
    std::vector<std::uint8_t> chunk(64, 0x5A);
    chunk[0] = 0xF0;
    chunk[1] = 0x01;
    chunk[2] = 0;
    chunk[3] = 0;
    send_request(1, chunk);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answer_to(1)->status, usb_redir_success);
    EXPECT_EQ(answer_to(1)->length, 32U);
}

// A reset restarts the module: it leaves the bus and, after the restart delay, comes back in its
// loader, answering as the loader.
TEST_F(redir_transport, takes_the_module_off_the_bus_and_back_on_a_reset) {
    start({}, 50);
    send_request(1, RESET_REQUEST);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(answer_to(1)->status, usb_redir_success);
    ASSERT_TRUE(pump_until([&] { return guest.disconnects == 1; }));
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return guest.connects.size() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(40));

    send_request(2, VERSION_REQUEST);
    post_read(3);
    ASSERT_TRUE(answered(3));
    const bulk_answer& reply = *answer_to(3);
    ASSERT_EQ(reply.bytes.size(), 64U);
    EXPECT_EQ(reply.bytes[2] | (reply.bytes[3] << 8), 0xFF00); // the loader's version
}

// The request is taken; then the module is gone: the read the host posts next goes nowhere.
TEST_F(redir_transport, leaves_the_bus_for_good_when_the_module_vanishes) {
    kald12_model::module_settings settings;
    settings.faults.push_back({kald12_model::fault_kind::vanish, 1, -1, -1});
    start(settings, 10);
    send_request(1, VERSION_REQUEST);
    ASSERT_TRUE(pump_until([&] { return guest.disconnects == 1; }));
    ASSERT_NE(answer_to(1), nullptr);
    EXPECT_EQ(answer_to(1)->status, usb_redir_success);
    EXPECT_EQ(answer_to(1)->length, 2U);
    EXPECT_FALSE(pump_until([&] { return guest.connects.size() == 2; }, NOTHING_COMES));
}

// A module slow to leave after its reset: it stays at its old address, answering from the loader
// it restarted in, until the leave delay has passed; then it leaves and comes back as usual.
TEST_F(redir_transport, stays_on_the_bus_for_the_leave_delay_after_a_reset) {
    kald12_model::module_settings settings;
    settings.leave_delay_ms = 100;
    start(settings, 20);
    send_request(1, RESET_REQUEST);
    ASSERT_TRUE(answered(1));
    const auto reset_at = std::chrono::steady_clock::now();
    send_request(2, VERSION_REQUEST);
    post_read(3);
    ASSERT_TRUE(answered(3));
    ASSERT_EQ(answer_to(3)->bytes.size(), 64U);
    EXPECT_EQ(answer_to(3)->bytes[2] | (answer_to(3)->bytes[3] << 8), 0xFF00);
    EXPECT_EQ(guest.disconnects, 0);

    ASSERT_TRUE(pump_until([&] { return guest.disconnects == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - reset_at, std::chrono::milliseconds(90));
    ASSERT_TRUE(pump_until([&] { return guest.connects.size() == 2; }));
}

// Several modules, each on a cable of its own, plugged in and pulled out as the options say.
class redir_bus : public ::testing::Test {
  protected:
    // One module for each WHEN pair (nullptr: none), at ports of their own.
    void start(const std::vector<std::pair<const char*, const char*>>& moments) {
        for (std::size_t index = 0; index < moments.size(); ++index) {
            kald12_emu::module_setup& setup = setups.emplace_back();
            setup.port = static_cast<int>(index) + 1;
            for (const auto& [text, moment] : {std::pair{moments[index].first, &setup.plug_at},
                                               std::pair{moments[index].second, &setup.pull_at}}) {
                kald12_emu::bus_moment parsed;
                if (text != nullptr) {
                    ASSERT_TRUE(kald12_emu::parse_moment(text, parsed)) << text;
                    *moment = parsed;
                }
            }
        }
        modules.resize(moments.size());
        guests.resize(moments.size());
        for (std::size_t index = 0; index < moments.size(); ++index) {
            modules[index].number = static_cast<int>(index) + 1;
            connect(modules[index], guests[index], {}, 20);
        }
        timeline = kald12_emu::make_timeline(setups);
        kald12_redir::join_timeline(modules, *timeline);
        kald12_emu::start_timeline(*timeline, std::chrono::steady_clock::now());
    }

    void TearDown() override {
        for (std::size_t index = 0; index < modules.size(); ++index) {
            disconnect(modules[index], guests[index]);
        }
    }

    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(1000)) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            kald12_redir::run_timeline(modules, *timeline, std::chrono::steady_clock::now());
            for (std::size_t index = 0; index < modules.size(); ++index) {
                pump(modules[index], guests[index]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::vector<kald12_emu::module_setup> setups;
    std::vector<redir_module> modules;
    std::deque<guest_view> guests;
    std::optional<kald12_emu::bus_timeline> timeline;
};

// The machine sees module 2 only when it is plugged in: 40 ms after module 1 left for its reset.
TEST_F(redir_bus, connects_a_module_only_when_it_is_plugged_in) {
    start({{nullptr, nullptr}, {"left:1+40", nullptr}});
    ASSERT_TRUE(pump_until([&] { return guests[0].connects.size() == 1; }));
    EXPECT_FALSE(pump_until([&] { return !guests[1].connects.empty(); }, NOTHING_COMES));

    usb_redir_bulk_packet_header header{};
    header.endpoint = 0x01;
    header.length = 2;
    std::vector<std::uint8_t> reset = RESET_REQUEST;
    usbredirparser_send_bulk_packet(guests[0].parser, 1, &header, reset.data(), 2);
    ASSERT_TRUE(pump_until([&] { return guests[0].disconnects == 1; }));
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump_until([&] { return guests[1].connects.size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(35));
    EXPECT_EQ(guests[1].connects.front().product_id, 0x3101);
}

// Pulled out at 60 ms: the machine sees the module leave, what it sends afterwards goes nowhere,
// and the module never comes back.
TEST_F(redir_bus, pulls_a_module_out_for_good) {
    const auto started = std::chrono::steady_clock::now();
    start({{nullptr, "60"}});
    ASSERT_TRUE(pump_until([&] { return guests[0].connects.size() == 1; }));
    ASSERT_TRUE(pump_until([&] { return guests[0].disconnects == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(55));
    EXPECT_TRUE(modules[0].pulled);

    usb_redir_bulk_packet_header header{};
    header.endpoint = 0x01;
    header.length = 2;
    std::vector<std::uint8_t> version = VERSION_REQUEST;
    usbredirparser_send_bulk_packet(guests[0].parser, 7, &header, version.data(), 2);
    const auto answered = [&] {
        return std::ranges::any_of(guests[0].bulk, [](const bulk_answer& a) { return a.id == 7; });
    };
    ASSERT_TRUE(pump_until(answered));
    EXPECT_EQ(guests[0].bulk.back().status, usb_redir_ioerror);
    EXPECT_FALSE(pump_until([&] { return guests[0].connects.size() == 2; }, NOTHING_COMES));
    EXPECT_EQ(modules[0].model.requests, 0); // the module heard nothing after its pull
}

} // namespace
