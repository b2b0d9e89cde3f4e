// Writes the seed inputs of the fuzz targets into the corpus folder given (see reply_script.h,
// bus_script.h and command_line_fuzzer.cpp for the formats). The files are committed; the test
// fuzz_seeds.as_committed checks that they are still what this writes, so a change of a format
// shows up as a change of the seeds. The inputs of past findings live next to the seeds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "bus_script.h"
#include "module_model.h"
#include "reply_script.h"
#include "transfer_positions.h"

namespace {

namespace positions = transfer_positions;
using bytes = std::vector<std::uint8_t>;

// One input, entry by entry.
class seed {
  public:
    explicit seed(std::initializer_list<std::uint8_t> head) : content(head) {}

    // The module's own answers for the next n transfers.
    seed& pass(int n) {
        constexpr int MOST = reply_fuzzing::FIRST_FAILURE_TAG - reply_fuzzing::FIRST_PASS_TAG;
        for (; n > MOST; n -= MOST) {
            content.push_back(reply_fuzzing::FIRST_FAILURE_TAG - 1);
        }
        if (n > 0) {
            content.push_back(static_cast<std::uint8_t>(reply_fuzzing::FIRST_PASS_TAG - 1 + n));
        }
        return *this;
    }
    // The next transfer fails with this code (-1 to -63).
    seed& fail(int code) {
        content.push_back(static_cast<std::uint8_t>(reply_fuzzing::FIRST_FAILURE_TAG - 1 - code));
        return *this;
    }
    // The next transfer is answered with exactly these bytes.
    seed& reply(const bytes& reply) {
        content.push_back(static_cast<std::uint8_t>(reply.size()));
        content.insert(content.end(), reply.begin(), reply.end());
        return *this;
    }
    seed& raw(const bytes& more) {
        content.insert(content.end(), more.begin(), more.end());
        return *this;
    }
    [[nodiscard]] const bytes& written() const { return content; }

  private:
    bytes content;
};

std::filesystem::path folder;
int failures = 0;

void write(const std::string& target, const std::string& name, const bytes& content) {
    const auto path = folder / target / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), // NOLINT: bytes as the stream wants
              static_cast<std::streamsize>(content.size()));
    if (!out) {
        static_cast<void>(std::fprintf(stderr, "cannot write %s\n", path.string().c_str()));
        ++failures;
    }
}

void replies(const std::string& name, const seed& input) {
    write("replies", name, input.written());
}

// The revision word before the scan, then the arguments, each but the last ended by a zero byte.
void command_line(const std::string& name, std::initializer_list<std::uint8_t> revision,
                  std::initializer_list<std::string> args) {
    bytes content(revision);
    for (const std::string& arg : args) {
        if (content.size() > revision.size()) {
            content.push_back(0);
        }
        content.insert(content.end(), arg.begin(), arg.end());
    }
    write("command_line", name, content);
}

// The bus target's twelve bytes before the transfer entries: the scene, the layout, the
// module's restart time, its late leave, the times of the layout, the failing libusb calls, and
// the module model's fault with the request it strikes.
struct bus_head {
    std::uint8_t scene = 0;
    std::uint8_t layout = 0;
    std::uint8_t restart = 3; // 300 ms, the scripted bus's own default
    std::uint8_t late_leave = 0;
    std::uint8_t second_arrives = 0;
    std::uint8_t bystander_arrives = 0;
    std::uint8_t pulled_out = 0;
    std::uint8_t list_and_open_faults = 0;
    std::uint8_t configuration_and_claim_faults = 0;
    std::uint16_t faulty_request = 0;
    kald12_model::fault_kind fault = kald12_model::fault_kind::none;
};

void bus(const std::string& name, const bus_head& head, const seed& transfers = seed({})) {
    bytes content{head.scene,
                  head.layout,
                  head.restart,
                  head.late_leave,
                  head.second_arrives,
                  head.bystander_arrives,
                  head.pulled_out,
                  head.list_and_open_faults,
                  head.configuration_and_claim_faults,
                  static_cast<std::uint8_t>(head.faulty_request & 0xFF),
                  static_cast<std::uint8_t>(head.faulty_request >> 8),
                  static_cast<std::uint8_t>(head.fault)};
    content.insert(content.end(), transfers.written().begin(), transfers.written().end());
    write("bus", name, content);
}

void reply_seeds() {
    for (std::uint8_t scene = 0; scene < 8; ++scene) {
        replies("scene-" + std::to_string(scene) + "-module-answers-all", seed({scene}));
    }
    replies("operative-version-read-times-out", seed({0x00}).pass(1).fail(-7));
    replies("operative-reset-times-out", seed({0x00}).pass(2).fail(-7));
    replies("loader-short-version-reply",
            seed({0x05}).pass(1).reply({0x01, 0x02, 0x00, 0xFF, 0x00, 0x01}));
    replies("loader-empty-version-reply", seed({0x05}).pass(1).reply({}));
    replies("loader-one-byte-version-reply", seed({0x05}).pass(1).reply({0x01}));
    bytes full_packet{0x01, 0x02, 0x00, 0xFF, 0x00, 0x01, 0x02, 0x01};
    full_packet.resize(64, 0xA5);
    replies("loader-full-packet-version-reply", seed({0x07}).pass(1).reply(full_packet));
    replies("loader-unsupported-io-version",
            seed({0x05}).pass(1).reply({0x01, 0x02, 0x00, 0xFF, 0x00, 0x02, 0x03, 0x01}));
    replies("operative-unsupported-revision",
            seed({0x00}).pass(1).reply({0x01, 0x02, 0x03, 0x01, 0x00, 0x01, 0x03, 0x01}));
    // Each fault lands on the transfer named, counted over the whole run.
    replies("loader-block-3-write-code-without-reply-bit",
            seed({0x05})
                .pass(positions::write_transfer(3, positions::DATA_WRITE_CHUNK))
                .reply({0xF1, 0x01}));
    replies("operative-block-20-data-send-reply-stalls",
            seed({0x02})
                .pass(positions::OPERATIVE_PASS_TRANSFERS + positions::write_transfer(20, 15))
                .fail(-9));
    replies(
        "loader-last-write-request-no-device",
        seed({0x06}).pass(positions::write_transfer(39, positions::DATA_WRITE_CHUNK) - 1).fail(-4));
    replies("loader-final-reset-no-device",
            seed({0x04}).pass(positions::FINAL_RESET_TRANSFER - 1).fail(-4));
    replies("loader-version-read-any-code",
            seed({0x01}).pass(1).raw({reply_fuzzing::ANY_CODE_TAG, 0xFF, 0xFF, 0xFF, 0x7F}));
}

void bus_seeds() {
    using bus_fuzzing::BYSTANDER_AT_THE_PORT, bus_fuzzing::DISPLAY_NOT_HELD,
        bus_fuzzing::INPUT_AT_END, bus_fuzzing::MODULE_BEFORE, bus_fuzzing::MODULE_PULLED_OUT,
        bus_fuzzing::NEVER_BACK, bus_fuzzing::OTHER_PRODUCT_BEFORE, bus_fuzzing::PORTS_UNREADABLE,
        bus_fuzzing::SECOND_MODULE_AFTER, bus_fuzzing::SECOND_MODULE_IN_LOADER,
        bus_fuzzing::SECOND_MODULE_LATER, bus_fuzzing::UNREADABLE_BEFORE;
    bus("module-alone", {});
    bus("other-product-listed-first", {.layout = OTHER_PRODUCT_BEFORE});
    bus("unreadable-descriptor-listed-first", {.layout = UNREADABLE_BEFORE});
    bus("second-module-listed-first", {.layout = MODULE_BEFORE});
    bus("second-module-listed-after", {.layout = SECOND_MODULE_AFTER | SECOND_MODULE_IN_LOADER});
    // Times in 100 ms: the pause after the reset ends at 50, the look for the module at 150.
    bus("second-module-arrives-while-the-module-is-away",
        {.layout = SECOND_MODULE_AFTER | SECOND_MODULE_LATER, .restart = 70, .second_arrives = 55});
    bus("module-back-late", {.restart = 80});
    bus("module-never-back", {.restart = NEVER_BACK});
    bus("module-never-back-second-module-at-another-port",
        {.layout = SECOND_MODULE_AFTER, .restart = NEVER_BACK});
    bus("module-pulled-out-bystander-at-its-port",
        {.layout = BYSTANDER_AT_THE_PORT | MODULE_PULLED_OUT,
         .bystander_arrives = 20,
         .pulled_out = 10});
    bus("bystander-at-the-port-before-the-module-is-back",
        {.layout = BYSTANDER_AT_THE_PORT, .restart = 60, .bystander_arrives = 51});
    bus("module-pulled-out-at-the-start-second-module",
        {.layout = SECOND_MODULE_AFTER | MODULE_PULLED_OUT, .pulled_out = 0});
    bus("ports-unreadable-module-alone", {.scene = PORTS_UNREADABLE});
    bus("ports-unreadable-second-module",
        {.scene = PORTS_UNREADABLE, .layout = SECOND_MODULE_AFTER});
    bus("ports-unreadable-second-module-module-back-late",
        {.scene = PORTS_UNREADABLE, .layout = SECOND_MODULE_AFTER, .restart = 70});
    bus("display-not-held-at-the-first-reset", {.scene = DISPLAY_NOT_HELD});
    // Nobody at the input: a module back in its application after a reset it took ends the run.
    bus("display-not-held-input-at-end", {.scene = DISPLAY_NOT_HELD | INPUT_AT_END});
    bus("input-at-end-reset-stalls-three-times",
        {.scene = INPUT_AT_END, .faulty_request = 2, .fault = kald12_model::fault_kind::stall},
        seed({}).pass(5).fail(-9).pass(2).fail(-9));
    bus("list-fails-at-the-start", {.list_and_open_faults = 0x01});
    bus("list-fails-while-looking-for-the-module", {.list_and_open_faults = 0x02});
    bus("open-fails-after-the-reset", {.list_and_open_faults = 0x20});
    bus("configuration-fails", {.configuration_and_claim_faults = 0x01});
    bus("claim-fails-after-the-reset", {.configuration_and_claim_faults = 0x20});
    bus("reset-write-fails-second-module-at-another-port", {.layout = SECOND_MODULE_AFTER},
        seed({}).pass(2).fail(-9));
    // The module slow to leave after its reset, still answering from its loader: it must not
    // be taken for the module back.
    bus("module-leaves-late-after-the-reset", {.restart = 5, .late_leave = 56});
    bus("module-leaves-after-the-look-is-over", {.restart = 5, .late_leave = 200});
    using kald12_model::fault_kind;
    bus("reset-stalls-second-module-at-another-port",
        {.layout = SECOND_MODULE_AFTER, .faulty_request = 2, .fault = fault_kind::stall});
    bus("reset-taken-in-part", {.faulty_request = 2, .fault = fault_kind::short_write});
    bus("reset-times-out-module-stays", {.faulty_request = 2, .fault = fault_kind::no_answer});
    bus("data-send-taken-in-part",
        {.faulty_request = positions::OPERATIVE_PASS_REQUESTS + positions::write_request(12, 40),
         .fault = fault_kind::short_write});
    bus("final-reset-taken-in-part",
        {.faulty_request = positions::OPERATIVE_PASS_REQUESTS + positions::FINAL_RESET_REQUEST,
         .fault = fault_kind::short_write});
    bus("version-vanishes-module-pulled-out-bystander",
        {.layout = BYSTANDER_AT_THE_PORT | MODULE_PULLED_OUT,
         .bystander_arrives = 1,
         .faulty_request = 1,
         .fault = fault_kind::vanish});
    bus("loader-with-second-module-block-7-stalls",
        {.scene = reply_fuzzing::STARTS_IN_LOADER | reply_fuzzing::REVISION_ON_COMMAND_LINE,
         .layout = SECOND_MODULE_AFTER},
        seed({}).pass(positions::write_transfer(7, 30)).fail(-9));
}

void command_line_seeds() {
    command_line("revision-1-2", {0, 0}, {"kald12-update", "hw", "258"});
    command_line("keyword-as-number", {0, 0}, {"kald12-update", "hw", "hw", "258"});
    command_line("no-keyword", {0x02, 0x01}, {"kald12-update", "--help", "258"});
    command_line("keyword-as-program-name", {0, 0}, {"hw", "258"});
    command_line("below-the-lower-limit", {0, 0}, {"kald12-update", "hw", " \t-2147483649"});
    command_line("above-the-upper-limit", {0, 0},
                 {"kald12-update", "hw", "99999999999999999999", "hw"});
    command_line("hexadecimal", {0, 0}, {"kald12-update", "hw", "0x102"});
    command_line("low-16-bits", {0, 0}, {"kald12-update", "hw", "+65794abc"});
    command_line(
        "options-port-report-check", {0, 0},
        {"kald12-update", "--port", "1-2.3", "--report=r.json", "--check-reboot", "hw", "-1"});
    command_line("options-after-hw", {0, 0}, {"kald12-update", "hw", "--help", "-V", "--list"});
    command_line("options-value-is-no-keyword", {0, 0}, {"kald12-update", "--report", "hw", "-x"});
    command_line("options-malformed-port", {0, 0}, {"kald12-update", "--port=1-02", "--bogus"});
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        static_cast<void>(std::fprintf(stderr, "usage: %s CORPUS-FOLDER\n", argv[0]));
        return 2;
    }
    folder = argv[1];
    reply_seeds();
    bus_seeds();
    command_line_seeds();
    return failures == 0 ? 0 : 1;
}
