#include "update/program_device.h"

#include <algorithm>

#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "platform/console.h"

std::uint16_t hw_revision = 0;

static_assert(IMAGE_SIZE % BLOCK_SIZE == 0, "the block loop writes whole blocks only");

namespace {

int high_byte(std::uint16_t word) {
    return word >> 8;
}
int low_byte(std::uint16_t word) {
    return word & 0xFF;
}

// Sends one block as its data-send chunks, then has the loader write it.
bool write_block(int block, std::span<const std::uint8_t, BLOCK_SIZE> bytes) {
    for (int offset = 0; offset < BLOCK_SIZE; offset += CHUNK_SIZE) {
        const int length = std::min(CHUNK_SIZE, BLOCK_SIZE - offset);
        if (!cmd_data_send(offset, bytes.subspan(offset, length))) {
            return false;
        }
    }
    return cmd_data_write(block);
}

program_result write_image(firmware_image image, update_facts& facts) {
    console_print("Ready to program! Press Enter to start\n");
    wait_for_character();

    constexpr int block_count = IMAGE_SIZE / BLOCK_SIZE;
    for (int block = 0; block < block_count; ++block) {
        const auto first_byte = static_cast<std::size_t>(block) * BLOCK_SIZE;
        if (!write_block(block, image.subspan(first_byte).first<BLOCK_SIZE>())) {
            return program_result::stopped;
        }
        facts.blocks_written = block + 1;
        console_print("*");
    }

    console_print("\nWrite complete. Reboot.\n");
    cmd_reset(); // the module reboots into its new firmware; a failure changes nothing now
    wait_for_character();
    return program_result::written;
}

// The application firmware answered: ask the operator to hold the display touched, which makes
// the module restart in its loader after the reset.
program_result send_into_loader(std::uint16_t hw) {
    hw_revision = hw;
    console_print("Device is not in frmloader mode! Hold the display touched and press Enter\n");
    wait_for_character();
    cmd_reset(); // the module drops off the bus as it restarts; its lines are enough
    pause_ms(RESET_WAIT_MS);
    return program_result::reconnect;
}

// The loader answered. Only the revision learned from the application firmware or from the
// command line chooses the image; the loader's own hw word is printed, never trusted.
program_result program_loader(update_facts& facts) {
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
        return send_into_loader(versions.hw);
    }
    if (frm == LOADER_FRM_VERSION) {
        facts.loader = versions;
    }
    if (frm == LOADER_FRM_VERSION && versions.io == LOADER_IO_VERSION) {
        return program_loader(facts);
    }
    console_print("Unsupported device version\n");
    return program_result::stopped;
}

program_result program_device() {
    update_facts unrecorded;
    return program_device(unrecorded);
}

bool confirm_new_firmware(update_facts& facts) {
    return read_versions(facts.rebooted) && facts.rebooted.frm < LOADER_FRM_VERSION;
}
