// The judge of the reply fuzzer, shown runs written out by hand: one that keeps every rule, and
// for each rule a run that breaks it and nothing else.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/firmware_images.h"
#include "test_names.h"
#include "wire_rules.h"

namespace {

using transfer_log = std::vector<fake_usb::transfer>;
using byte_list = std::vector<std::uint8_t>;

// The value the judge demands of each transfer. The helpers below put it into whatever they build,
// so a case about the time-out has to overwrite the field afterwards, as no_time_out does with 0.
constexpr unsigned int TIMEOUT = 2000;

// A request on endpoint 0x01. With result 0 the whole request counts as transferred; with an error
// code the count is 0. A request taken only in part has to be made by lowering transferred
// afterwards.
fake_usb::transfer out(byte_list bytes, int result = 0) {
    // Taken before the vector is moved into the transfer, because its size no longer tells the
    // length after that.
    const auto length = static_cast<int>(bytes.size());
    return {0x01, std::move(bytes), length, TIMEOUT, result, result == 0 ? length : 0};
}

// A read on endpoint 0x81. The length is the 64 bytes asked for, not the bytes that came: an
// 8-byte version reply has length 64 and transferred 8. A failed read counts 0 bytes received.
fake_usb::transfer in(byte_list bytes, int result = 0) {
    const auto received = result == 0 ? static_cast<int>(bytes.size()) : 0;
    return {0x81, std::move(bytes), 64, TIMEOUT, result, received};
}

// The words go out low byte first, so 0x01F0 becomes F0 01. Cases that patch single bytes rely on
// this: in a data request, bytes 2 and 3 are the low and high byte of the offset.
byte_list word_bytes(std::initializer_list<std::uint16_t> words) {
    byte_list bytes;
    for (const std::uint16_t word : words) {
        bytes.push_back(static_cast<std::uint8_t>(word & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    return bytes;
}

// Two transfers: the request 0x0001 and its reply, whose code is the request's with 0x0200 added.
// The hardware revision is the fourth word of the reply.
void version_exchange(transfer_log& transfers, std::uint16_t frm, std::uint16_t hw) {
    transfers.push_back(out(word_bytes({0x0001})));
    transfers.push_back(in(word_bytes({0x0201, frm, 0x0100, hw})));
}

// Appends the 140 transfers of one block: 69 data chunks with a reply each make 138, then the
// write request and its reply. Cases reach into a run by index, so a change of this count or order
// moves the transfers they mean to alter.
void write_block(transfer_log& transfers, const std::array<std::uint8_t, IMAGE_SIZE>& image,
                 int block) {
    // 60 data bytes and the 4-byte header fill a request to exactly 64 bytes, the longest the
    // judge accepts.
    for (int offset = 0; offset < 4096; offset += 60) {
        // 4096 is no multiple of 60: 68 full chunks cover 4080 bytes, and the last one, at offset
        // 4080, carries the remaining 16.
        const int length = std::min(60, 4096 - offset);
        // The offset sent counts from the start of the block, while the chunk is cut from the
        // whole image. For block 2 at offset 120 the header says 120 and the data starts at image
        // byte 8312.
        const auto header = word_bytes({0x01F0, static_cast<std::uint16_t>(offset)});
        // subspan does not check its bounds, so block has to be one that lies wholly inside the
        // image.
        const auto chunk = std::span(image).subspan((std::size_t{4096} * block) + offset, length);
        // Room for the whole request first: g++ 12 at -O3 takes the growth of a 4-byte vector
        // for a read past its end.
        byte_list request;
        request.reserve(header.size() + chunk.size());
        request.insert(request.end(), header.begin(), header.end());
        request.insert(request.end(), chunk.begin(), chunk.end());
        transfers.push_back(out(std::move(request)));
        transfers.push_back(in(word_bytes({0x03F0})));
    }
    // The block number travels only here, after the data. The chunks themselves do not say which
    // block they belong to.
    transfers.push_back(out(word_bytes({0x01F1, static_cast<std::uint16_t>(block)})));
    transfers.push_back(in(word_bytes({0x03F1})));
}

// A module in its loader that takes the given number of blocks of the image, then the reset.
transfer_log loader_run(const std::array<std::uint8_t, IMAGE_SIZE>& image, int blocks = 40) {
    transfer_log transfers;
    // The loader reports 0x0101 whichever image follows. The cases expect the judge not to take
    // the revision from this reply: no_revision_known writes blocks after it and is still judged
    // to have no revision. It has to come from the command line or from the application firmware's
    // version reply.
    version_exchange(transfers, 0xFF00, 0x0101);
    // With 0 blocks the run is three transfers: version request, reply, reset. With 40 it is 2 +
    // 40 * 140 + 1 = 5603.
    for (int block = 0; block < blocks; ++block) {
        write_block(transfers, image, block);
    }
    // The reset gets no reply transfer after it.
    transfers.push_back(out(word_bytes({0x0002})));
    return transfers;
}

// Goes with a run of 40 written blocks: the judge compares the number of stars with the blocks
// written, and the closing line break satisfies the rule about a whole last line.
const std::string WRITTEN = "Ready\n" + std::string(40, '*') + "\nWrite complete. Reboot.\n";

// The parts of a finished run, which the judge only refers to, held by value here together with
// the verdict expected.
struct rule_case {
    const char* name;
    // A function, so that a long run can be built when its test executes. Cases made with changed
    // or then hold a finished run and copy it on each call.
    std::function<transfer_log()> transfers;
    std::string console;
    int status;
    std::uint16_t command_line_revision;
    std::string broken; // empty: every rule kept
};

// GoogleTest finds this through the argument's type, so it has to stay in the namespace of
// rule_case. A failure then shows the case's name instead of a dump of the object's bytes.
void PrintTo(const rule_case& c, std::ostream* out) {
    *out << c.name;
}

class judge : public ::testing::TestWithParam<rule_case> {};

// The verdict is compared word for word, so a case fails as well when the judge names a different
// rule than the one meant. No bus is passed, which leaves the rules about devices out of these
// cases.
TEST_P(judge, names_the_first_broken_rule) {
    const auto& c = GetParam();
    // finished_run holds references, so the log is kept in a local that outlives the call of the
    // judge.
    const transfer_log transfers = c.transfers();
    EXPECT_EQ(
        reply_fuzzing::first_broken_rule({transfers, c.console, c.status, c.command_line_revision}),
        c.broken);
}

// Changes one transfer of a run.
std::function<transfer_log()> changed(const transfer_log& transfers, std::size_t index,
                                      const std::function<void(fake_usb::transfer&)>& change) {
    // Captures by value, since the run passed in is often a temporary that is gone when the test
    // calls the function. An index outside the run makes at throw, which fails the test rather
    // than altering other memory.
    return [=] {
        auto copy = transfers;
        change(copy.at(index));
        return copy;
    };
}

// Appends transfers to a run.
std::function<transfer_log()> then(const transfer_log& transfers, const transfer_log& more) {
    // Captures both logs by value, for the same reason as in changed. The cases use it to go on
    // talking after a command that failed.
    return [=] {
        auto copy = transfers;
        copy.insert(copy.end(), more.begin(), more.end());
        return copy;
    };
}

// The version request is taken and its reply times out (-7 in libusb). The run ends there without
// a reset, as the rule about failed commands wants it.
const transfer_log stopped_at_version = {out(word_bytes({0x0001})), in({}, -7)};

// The application's pass takes indices 0 to 2 (version request, reply, reset) and the loader's
// pass starts at index 3. Cases use 2 to alter the reset and 3 to move the loader's pass to
// another device or time.
transfer_log operative_then_loader(std::uint16_t reported_hw,
                                   const std::array<std::uint8_t, IMAGE_SIZE>& image) {
    transfer_log transfers;
    version_exchange(transfers, 0x0103, reported_hw);
    transfers.push_back(out(word_bytes({0x0002})));
    const auto rest = loader_run(image);
    transfers.insert(transfers.end(), rest.begin(), rest.end());
    return transfers;
}

// Indices into a loader run: 0 is the version request, 1 its reply, 2 the first data chunk (the
// reset when there are no blocks), and 2 + 138 the write request of block 0. In
// chunk_past_its_block the bytes FF 0F make the offset 4095, so its 60 bytes would end at 4155,
// past 4096.
INSTANTIATE_TEST_SUITE_P(
    runs, judge,
    ::testing::Values(
        rule_case{"complete_update", [] { return loader_run(image_hw_1_1); }, WRITTEN, 0, 0x0101,
                  ""},
        rule_case{"revision_from_the_application_firmware",
                  [] { return operative_then_loader(0x0102, image_hw_1_2); }, WRITTEN, 0, 0, ""},
        rule_case{"stopped_on_a_failed_read", [] { return stopped_at_version; },
                  "read error -7\nError in version command\n", 1, 0, ""},
        rule_case{"failed_reset_is_not_a_failed_command",
                  changed(operative_then_loader(0x0101, image_hw_1_1), 2,
                          [](auto& t) { t.result = -4; }),
                  WRITTEN, 0, 0, ""},
        rule_case{"request_too_long",
                  changed(loader_run(image_hw_1_1, 0), 0,
                          [](auto& t) { t.length = 65; }),
                  "x\n", 1, 0x0101, "a request longer than 64 bytes"},
        rule_case{"read_too_long",
                  changed(loader_run(image_hw_1_1, 0), 1, [](auto& t) { t.length = 65; }), "x\n",
                  1, 0x0101, "a read longer than one 64-byte packet"},
        rule_case{"no_time_out",
                  changed(loader_run(image_hw_1_1, 0), 1, [](auto& t) { t.timeout = 0; }), "x\n",
                  1, 0x0101, "a transfer without its 2000 ms time-out"},
        rule_case{"request_after_a_failed_read",
                  then(stopped_at_version, {out(word_bytes({0x0001}))}), "x\n", 1, 0,
                  "a request after a failed command"},
        rule_case{"request_after_a_failed_send",
                  then({out(word_bytes({0x0001}), -9)}, {out(word_bytes({0x0001}))}), "x\n", 1,
                  0, "a request after a failed command"},
        rule_case{"request_after_one_taken_in_part",
                  then({[] {
                           auto request = out(word_bytes({0x0001}));
                           // One of the two bytes was taken although the result stays 0, so the
                           // judge has to compare the count with the length and not look at the
                           // result alone.
                           request.transferred = 1;
                           return request;
                       }()},
                       {out(word_bytes({0x0001}))}),
                  "x\n", 1, 0, "a request after a failed command"},
        rule_case{"request_after_a_wrong_reply_code",
                  then({out(word_bytes({0x0001})), in(word_bytes({0x0001, 0xFF00, 0x0100, 1}))},
                       {out(word_bytes({0x0001}))}),
                  "x\n", 1, 0, "a request after a failed command"},
        rule_case{"request_after_a_short_version_reply",
                  then({out(word_bytes({0x0001})), in(word_bytes({0x0201, 0xFF00, 0x0100}))},
                       {out(word_bytes({0x0001}))}),
                  "x\n", 1, 0, "a request after a failed command"},
        rule_case{"request_after_a_one_byte_reply", // its second byte stays the request's
                  then({out(word_bytes({0x01F1, 0})), in({0xF1})}, {out(word_bytes({0x0001}))}),
                  "x\n", 1, 0, "a request after a failed command"},
        rule_case{"read_after_a_failed_read",
                  then(stopped_at_version, {in(word_bytes({0x0201}))}), "x\n", 1, 0,
                  "a read after a failed command"},
        rule_case{"read_without_a_request",
                  [] { return transfer_log{in(word_bytes({0x0201}))}; }, "x\n", 1, 0,
                  "a read with no answered request before it"},
        rule_case{"unknown_command",
                  changed(loader_run(image_hw_1_1, 0), 0,
                          [](auto& t) { t.bytes = word_bytes({0x0003}); }),
                  "x\n", 1, 0, "a request that is none of the loader's commands"},
        rule_case{"chunk_past_its_block",
                  changed(loader_run(image_hw_1_1, 1), 2,
                          [](auto& t) { t.bytes[2] = 0xFF; t.bytes[3] = 0x0F; }),
                  "x\n", 1, 0x0101, "a data chunk reaching past its block"},
        rule_case{"block_out_of_order",
                  changed(loader_run(image_hw_1_1, 1), 2 + 138,
                          [](auto& t) { t.bytes[2] = 1; }),
                  "*\n", 1, 0x0101, "a block written out of order"},
        rule_case{"image_for_another_revision",
                  [] { return operative_then_loader(0x0101, image_hw_1_2); }, WRITTEN, 0, 0,
                  "a block written that is not the image's block for the module's revision"},
        rule_case{"block_with_a_chunk_missing",
                  [] {
                      auto transfers = loader_run(image_hw_1_1, 1);
                      // Removes the chunk at offset 0 together with its reply. Taking out only one
                      // of the two would break the alternation of requests and reads, and the case
                      // would no longer show the missing data alone.
                      transfers.erase(transfers.begin() + 2, transfers.begin() + 4);
                      return transfers;
                  },
                  "*\n", 1, 0x0101,
                  "a block written that is not the image's block for the module's revision"},
        rule_case{"no_revision_known", [] { return loader_run(image_hw_1_1, 1); }, "*\n", 1, 0,
                  "a block written for a revision without an image"},
        rule_case{"a_star_too_many", [] { return loader_run(image_hw_1_1, 1); }, "**\n", 1,
                  0x0101, "a number of stars other than the number of blocks written"},
        rule_case{"status_0_without_the_whole_image", [] { return loader_run(image_hw_1_1, 39); },
                  std::string(39, '*') + "\n", 0, 0x0101,
                  "exit status 0 without all 40 blocks written"},
        rule_case{"whole_image_but_status_1", [] { return loader_run(image_hw_1_1); }, WRITTEN,
                  1, 0x0101, "all 40 blocks written, but an exit status other than 0"},
        rule_case{"unknown_status", [] { return stopped_at_version; }, "x\n", 2, 0,
                  "an exit status other than 0, 1 and 255"},
        rule_case{"last_line_unfinished", [] { return loader_run(image_hw_1_1, 2); }, "**", 1,
                  0x0101, "a run that does not end with a whole line on the console"}),
    testing_support::case_name{});

// The rules of the bus, for runs on a bus with more than the module: which device may be
// spoken to, and when the device that took a reset may be spoken to again.
struct bus_case {
    const char* name;
    fake_usb::bus_script bus;
    std::function<transfer_log()> transfers;
    std::string console;
    int status;
    std::string broken; // empty: every rule kept
};

// Has the same purpose as the one for rule_case; each parameter type needs its own.
void PrintTo(const bus_case& c, std::ostream* out) {
    *out << c.name;
}

class bus_judge : public ::testing::TestWithParam<bus_case> {};

TEST_P(bus_judge, names_the_first_broken_rule) {
    const auto& c = GetParam();
    const transfer_log transfers = c.transfers();
    // The 0 means no revision on the command line, so a bus case that writes blocks needs an
    // application pass whose version reply gives it. The bus pointer leads into the test
    // parameter, which outlives the call.
    EXPECT_EQ(reply_fuzzing::first_broken_rule({transfers, c.console, c.status, 0, &c.bus}),
              c.broken);
}

// The default product is the one the cases treat as the module. The port equals the address, so
// devices with different addresses also sit at different ports.
fake_usb::plugged_device device_at(std::uint8_t address, std::uint16_t product = 0x3101) {
    fake_usb::plugged_device device;
    device.address = address;
    device.product = product;
    device.ports = {address};
    return device;
}

// The bus of most cases: a device of another product, the module served, a second module.
fake_usb::bus_script busy_bus() {
    fake_usb::bus_script bus;
    // The position in this list is the plug number the transfers carry: 0 at address 3, 1 at
    // address 5, 2 at address 6. The module to be served is deliberately not first, so the judge
    // must go by the product and not by the position.
    bus.devices = {device_at(3, 0x3102), device_at(5), device_at(6)};
    return bus;
}

// Puts the transfers from `first` on on the given device, at the given time.
transfer_log carried_by(transfer_log transfers, std::size_t plug, std::uint8_t address, long at_ms,
                        std::size_t first = 0) {
    // Transfers before first keep the device and time they had, so two calls in a row can split a
    // run between devices. The whole range gets one and the same time.
    for (std::size_t index = first; index < transfers.size(); ++index) {
        transfers[index].plug = plug;
        transfers[index].address = address;
        transfers[index].at_ms = at_ms;
    }
    return transfers;
}

// An operative module at 1:5 (plug 1 of the busy bus) reset at time 0, whose loader pass is
// carried by the device at `address` at the time given.
std::function<transfer_log()> reset_then_loader_on(std::uint8_t address, long at_ms) {
    return [=] {
        // Puts the entire run on the module first, which leaves the reset at index 2 with address
        // 5 and time 0.
        auto transfers = carried_by(operative_then_loader(0x0101, image_hw_1_1), 1, 5, 0);
        // The plug stays 1 while the address may change: that is the same module come back as a
        // new device. Address 7 is accepted at 5000 ms, but address 5 is the device that took the
        // reset and is accepted only from 15000 ms on.
        return carried_by(std::move(transfers), 1, address, at_ms, 3);
    };
}

const std::string FOUND_1_5 = "Found KALD12 (1:5)\n" + WRITTEN;

// The pair at 15000 and 14999 ms pins the limit to the millisecond: 5000 for the pause plus 10000
// for the look, with the limit itself already allowed.
INSTANTIATE_TEST_SUITE_P(
    buses, bus_judge,
    ::testing::Values(
        bus_case{"first_module_listed_served", busy_bus(),
                 [] { return carried_by(stopped_at_version, 1, 5, 0); }, "Found KALD12 (1:5)\nx\n",
                 1, ""},
        bus_case{"module_back_at_a_new_address", busy_bus(), reset_then_loader_on(7, 5000),
                 FOUND_1_5, 0, ""},
        bus_case{"reset_device_taken_back_when_the_time_is_up", busy_bus(),
                 reset_then_loader_on(5, 15000), FOUND_1_5, 0, ""},
        bus_case{"reset_device_taken_back_too_early", busy_bus(), reset_then_loader_on(5, 14999),
                 FOUND_1_5, 0,
                 "a transfer to the device that took a reset, before its time to come back"},
        bus_case{"reset_taken_in_part_then_the_device_at_once", busy_bus(),
                 [] {
                     auto transfers = reset_then_loader_on(5, 0)();
                     // One of the reset's two bytes went over, so no reset counts as taken and the
                     // same device may be spoken to at time 0. The partial transfer does not
                     // forbid further requests either, because the reset is exempt from the rule
                     // about failed commands.
                     transfers.at(2).transferred = 1; // the reset never reached the module
                     return transfers;
                 },
                 FOUND_1_5, 0, ""},
        bus_case{"request_to_the_second_module", busy_bus(),
                 [] {
                     auto transfers =
                         carried_by(operative_then_loader(0x0101, image_hw_1_1), 1, 5, 0);
                     // Plug 2 is a different module, not the old one at a new address. The time
                     // lies past the pause, so only the choice of the device is wrong here.
                     return carried_by(std::move(transfers), 2, 6, 5000, 3);
                 },
                 FOUND_1_5, 0, "a transfer to a device other than the module found"},
        bus_case{"request_to_a_device_of_another_product", busy_bus(),
                 [] { return carried_by(stopped_at_version, 0, 3, 0); }, "Found KALD12 (1:5)\nx\n",
                 1, "a transfer to a device other than the module found"},
        bus_case{"module_behind_an_unreadable_descriptor",
                 [] {
                     auto bus = busy_bus();
                     bus.devices[0].product = 0x3101;
                     // Device 0 now has the module's product but its descriptor cannot be read, so
                     // the module found is still the one at address 5.
                     bus.devices[0].descriptor_fails = true;
                     return bus;
                 }(),
                 [] { return carried_by(stopped_at_version, 1, 5, 0); },
                 "Failed to get device descriptor\nFound KALD12 (1:5)\nx\n", 1, ""},
        bus_case{"module_pulled_out_at_the_start_is_not_the_one_found",
                 [] {
                     auto bus = busy_bus();
                     // Gone at time 0 means not present at the start, so the first module listed
                     // is plug 2 at address 6.
                     bus.devices[1].pulled_out_ms = 0;
                     return bus;
                 }(),
                 [] { return carried_by(stopped_at_version, 2, 6, 0); }, "Found KALD12 (1:6)\nx\n",
                 1, ""},
        bus_case{"found_line_names_another_module", busy_bus(),
                 [] { return carried_by(stopped_at_version, 1, 5, 0); }, "Found KALD12 (1:6)\nx\n",
                 1, "a \"Found\" line that does not name the first module listed"},
        bus_case{"no_module_at_the_start",
                 [] {
                     auto bus = busy_bus();
                     // Erasing the module at address 5 moves the second module from index 2 to
                     // index 1, which is why the next line and the transfers of this case use plug
                     // 1 with address 6.
                     bus.devices.erase(bus.devices.begin() + 1);
                     // Arriving at 1000 ms, it is not on the bus at the start, so even a transfer
                     // to it after its arrival breaks the rule.
                     bus.devices[1].arrives_ms = 1000;
                     return bus;
                 }(),
                 [] { return carried_by(stopped_at_version, 1, 6, 1000); }, "x\n", 1,
                 "a transfer with no module found at the start"}),
    testing_support::case_name{});

} // namespace
