/*
 * Turns raw fuzz bytes into a scripted run: the first byte picks the module and the command line,
 * and the rest become replies and faults keyed by transfer number. One running number ties the
 * entries to the transfers, so an entry's meaning depends on all those before it. Any input is
 * readable; what is cut short is taken as far as it goes.
 */
#include "reply_script.h"

#include <libusb.h>

#include "firmware/firmware_images.h"

namespace reply_fuzzing {

fake_usb::plugged_device module_for(std::uint8_t scene) {
    const std::uint16_t hw = (scene & REVISION_1_2) != 0 ? HW_REV_1_2 : HW_REV_1_1;
    fake_usb::plugged_device device;
    device.module.start_mode = (scene & STARTS_IN_LOADER) != 0
                                   ? kald12_model::module_mode::loader
                                   : kald12_model::module_mode::operative;
    device.module.app_hw = hw;
    device.module.loader_hw = hw;
    return device;
}

namespace {

// Takes at most 4 bytes. Missing high bytes count as 0, so a lone FF gives 255 while FF FF FF FF
// gives -1. A code of 0 would make the fault a success, hence the replacement.
std::int32_t little_endian_code(std::span<const std::uint8_t> bytes) {
    std::uint32_t code = 0;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        code |= static_cast<std::uint32_t>(bytes[index]) << (8 * index);
    }
    const auto signed_code = static_cast<std::int32_t>(code);
    return signed_code == 0 ? LIBUSB_ERROR_OTHER : signed_code;
}

} // namespace

// The same bit picks the module's revision and the stated one, so the two agree at the start.
// Without the bit, run keeps its defaults.
void read_command_line(std::uint8_t scene, fuzz_run& run) {
    if ((scene & REVISION_ON_COMMAND_LINE) != 0) {
        run.command_line_revision = (scene & REVISION_1_2) != 0 ? HW_REV_1_2 : HW_REV_1_1;
        run.args = {"hw", std::to_string(run.command_line_revision)};
    }
}

// The bytes 02 AA BB 42 C0 script AA BB for transfer 1, leave transfers 2 and 3 to the module and
// fail transfer 4 with -1.
void read_transfer_entries(std::span<const std::uint8_t> entries, fake_usb::bus_script& script) {
    int transfer = 1; // the number of the transfer the next entry stands for
    auto rest = entries;
    while (!rest.empty()) {
        const std::uint8_t tag = rest[0];
        rest = rest.subspan(1);
        if (tag <= LONGEST_REPLY) {
            const auto length = std::min<std::size_t>(tag, rest.size());
            const auto reply = rest.first(length);
            script.replies.push_back({transfer, {reply.begin(), reply.end()}});
            rest = rest.subspan(length);
            ++transfer;
        } else if (tag < FIRST_FAILURE_TAG) {
            transfer += tag - (FIRST_PASS_TAG - 1);
        } else if (tag < ANY_CODE_TAG) {
            script.transfer_faults.push_back({transfer, -(tag - (FIRST_FAILURE_TAG - 1))});
            ++transfer;
        } else {
            const auto length = std::min<std::size_t>(4, rest.size());
            script.transfer_faults.push_back({transfer, little_endian_code(rest.first(length))});
            rest = rest.subspan(length);
            ++transfer;
        }
    }
}

fuzz_run read_fuzz_input(std::span<const std::uint8_t> input) {
    fuzz_run run;
    if (input.empty()) {
        run.script.devices = {module_for(0)};
        return run;
    }
    const std::uint8_t scene = input[0];
    run.script.devices = {module_for(scene)};
    read_command_line(scene, run);
    read_transfer_entries(input.subspan(1), run.script);
    return run;
}

} // namespace reply_fuzzing
