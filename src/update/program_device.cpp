#include "update/program_device.h"

#include <algorithm>

#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "platform/console.h"
#include "platform/interruption.h"

std::uint16_t hw_revision = 0;

static_assert(IMAGE_SIZE % BLOCK_SIZE == 0, "the block loop writes whole blocks only");

namespace {

int high_byte(std::uint16_t word) {
    return word >> 8;
}
int low_byte(std::uint16_t word) {
    return word & 0xFF;
}

// Sends one block as its data-send chunks, then has the loader write it. An interruption is
// taken between two exchanges, never inside one.
bool write_block(int block, std::span<const std::uint8_t, BLOCK_SIZE> bytes) {
    for (int offset = 0; offset < BLOCK_SIZE; offset += CHUNK_SIZE) {
        const int length = std::min(CHUNK_SIZE, BLOCK_SIZE - offset);
        if (pending_interruption() || !cmd_data_send(offset, bytes.subspan(offset, length))) {
            return false;
        }
    }
    return !pending_interruption() && cmd_data_write(block);
}

program_result write_image(firmware_image image, update_facts& facts) {
    console_print("Ready to program! Press Enter to start\n");
    if (wait_for_character() == key_wait::interrupted) {
        return program_result::stopped;
    }

    constexpr int block_count = IMAGE_SIZE / BLOCK_SIZE;
    for (int block = 0; block < block_count; ++block) {
        const auto first_byte = static_cast<std::size_t>(block) * BLOCK_SIZE;
        if (!write_block(block, image.subspan(first_byte).first<BLOCK_SIZE>())) {
            return program_result::stopped;
        }
        facts.blocks_written = block + 1;
        keep_interruption_line(facts);
        console_print("%c", PROGRESS_MARK);
    }

    facts.stage = module_stage::written;
    keep_interruption_line(facts);
    console_print("\nWrite complete. Reboot.\n");
    cmd_reset(); // the module reboots into its new firmware; a failure changes nothing now
    // The image is in place: an interruption of this last wait has nothing left to protect.
    static_cast<void>(wait_for_character());
    return program_result::written;
}

// With nobody at the input, asking again is pointless once the module came back from a reset
// it took still in its application (the display was not held), or after as many resets as an
// unattended run may send.
bool nobody_to_ask_again(key_wait answer, const update_facts& facts) {
    return answer == key_wait::end_of_input &&
           (facts.last_reset_taken || facts.resets_sent >= UNATTENDED_RESETS);
}

// The application firmware answered: ask the operator to hold the display touched, which makes
// the module restart in its loader after the reset.
program_result send_into_loader(std::uint16_t hw, update_facts& facts) {
    hw_revision = hw;
    facts.stage = module_stage::untouched;
    keep_interruption_line(facts);
    console_print("Device is not in frmloader mode! Hold the display touched and press Enter\n");
    const key_wait answer = wait_for_character();
    if (answer == key_wait::interrupted) {
        return program_result::stopped;
    }
    if (nobody_to_ask_again(answer, facts)) {
        console_print("Stopped: the module did not restart in its loader. Is the display held "
                      "touched? No input is left to ask again.\n");
        return program_result::stopped;
    }
    // The module drops off the bus as it restarts. A request it did not take never reached it:
    // it stays where it is, and its lines are enough.
    facts.last_reset_taken = cmd_reset();
    ++facts.resets_sent;
    if (facts.last_reset_taken) {
        facts.stage = module_stage::reset_sent;
        keep_interruption_line(facts);
    }
    if (!pause_ms(RESET_WAIT_MS)) {
        return program_result::stopped;
    }
    return program_result::reconnect;
}

// The loader answered. Only the revision learned from the application firmware or from the
// command line chooses the image; the loader's own hw word is printed, never trusted.
program_result program_loader(update_facts& facts) {
    facts.stage = module_stage::in_loader;
    facts.blocks_written = 0;
    keep_interruption_line(facts);
    if (hw_revision == 0) {
        console_print("Unable to obtain hardware revision. Please start the program, when the "
                      "module is operative.\n");
        return program_result::stopped;
    }
    const auto image = find_firmware_image(hw_revision);
    if (!image) {
        console_print("Unsupported hardware version.\n");
        return program_result::stopped;
    }
    facts.image_revision = hw_revision;
    return write_image(*image, facts);
}

// Asks for the versions and prints them.
bool read_versions(module_versions& versions) {
    std::uint16_t frm = 0;
    std::uint16_t io = 0;
    std::uint16_t hw = 0;
    if (!cmd_version(frm, io, hw)) {
        return false;
    }
    console_print("Version: frm:%d.%d, io:%d.%d hw:%d.%d\n", high_byte(frm), low_byte(frm),
                  high_byte(io), low_byte(io), high_byte(hw), low_byte(hw));
    versions = {true, frm, io, hw};
    return true;
}

} // namespace

program_result program_device(update_facts& facts) {
    module_versions versions;
    if (!read_versions(versions)) {
        return program_result::stopped;
    }
    const std::uint16_t frm = versions.frm;
    if (frm < LOADER_FRM_VERSION) {
        if (!facts.application.known) {
            facts.application = versions;
        }
        return send_into_loader(versions.hw, facts);
    }
    if (frm == LOADER_FRM_VERSION) {
        facts.loader = versions;
    }
    if (frm == LOADER_FRM_VERSION && versions.io == LOADER_IO_VERSION) {
        return program_loader(facts);
    }
    console_print("Unsupported device version\n");
    facts.versions_refused = true;
    return program_result::stopped;
}

program_result program_device() {
    update_facts unrecorded;
    return program_device(unrecorded);
}

bool confirm_new_firmware(update_facts& facts) {
    return read_versions(facts.rebooted) && facts.rebooted.frm < LOADER_FRM_VERSION;
}
