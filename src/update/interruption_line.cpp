// The lines that tell the operator of a run that ended early what the module holds and how to
// finish: a module left in its loader needs the revision on the command line, since a loader
// does not report the one its image must fit, and its port, since another module may be attached.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "firmware/firmware_images.h"
#include "loader/loader.h"
#include "platform/console.h"
#include "platform/interruption.h"
#include "platform/standard_error.h"
#include "update/finish_command.h"
#include "update/program_device.h"

namespace {

constexpr int BLOCK_COUNT = IMAGE_SIZE / BLOCK_SIZE;

// Room for the longest line: the block counts and the longest finish command.
constexpr std::size_t INTERRUPTION_LINE_SIZE = 96 + FINISH_COMMAND_SIZE;
using interruption_text = std::array<char, INTERRUPTION_LINE_SIZE>;
static_assert(INTERRUPTION_LINE_SIZE <= KEPT_LINE_SIZE, "a second interruption keeps it whole");

// The length of what snprintf wrote into the text.
std::size_t written_length(int length, const interruption_text& text) {
    return length > 0 ? std::min(static_cast<std::size_t>(length), text.size() - 1) : 0;
}

// The line for the facts: where the run stops, what the module holds, how to finish.
// NOLINTBEGIN(cppcoreguidelines-pro-type-vararg): snprintf bounds each line
std::string_view interruption_line(const update_facts& facts, interruption_text& text) {
    const bool can_finish = finishable(hw_revision);
    const finish_command command = finish_command_for(facts.port, hw_revision);
    int length = 0;
    switch (facts.stage) {
    case module_stage::untouched:
        length = std::snprintf(
            text.data(), text.size(),
            "Interrupted before the reset: the module runs its firmware as before.\n");
        break;
    case module_stage::reset_sent:
        if (can_finish) {
            length = std::snprintf(text.data(), text.size(),
                                   "Interrupted after the reset: the module is restarting, "
                                   "nothing written yet. To finish, run: %s\n",
                                   command.data());
        }
        break;
    case module_stage::in_loader:
        if (can_finish) {
            length = std::snprintf(text.data(), text.size(),
                                   "Interrupted: the module is in its loader with %d of %d "
                                   "blocks written. To finish, run: %s\n",
                                   facts.blocks_written, BLOCK_COUNT, command.data());
        }
        break;
    case module_stage::written:
        length = std::snprintf(text.data(), text.size(),
                               "Interrupted: the image is written; the reboot was not checked.\n");
        break;
    }
    if (length <= 0) {
        // No image of this program fits the revision: no command of it can finish the job.
        length = std::snprintf(text.data(), text.size(),
                               "Interrupted: the module is in its loader with %d of %d blocks "
                               "written, and no image here fits its hardware revision.\n",
                               facts.blocks_written, BLOCK_COUNT);
    }
    return {text.data(), written_length(length, text)};
}
// NOLINTEND(cppcoreguidelines-pro-type-vararg)

} // namespace

void print_interruption(const update_facts& facts) {
    interruption_text text{};
    console_print("%s", interruption_line(facts, text).data());
    keep_line_for_second_interruption({});
}

void keep_interruption_line(const update_facts& facts) {
    interruption_text text{};
    keep_line_for_second_interruption(interruption_line(facts, text));
}

void print_way_to_finish(const update_facts& facts) {
    if (!finishable(hw_revision) || facts.versions_refused) {
        return;
    }
    const finish_command command = finish_command_for(facts.port, hw_revision);
    switch (facts.stage) {
    case module_stage::untouched:
    case module_stage::written:
        return;
    case module_stage::reset_sent:
        error_print("kald12-update: the module may be waiting in its loader, nothing written "
                    "yet. To finish, run: %s\n",
                    command.data());
        return;
    case module_stage::in_loader:
        error_print("kald12-update: the module waits in its loader with %d of %d blocks written. "
                    "To finish, run: %s\n",
                    facts.blocks_written, BLOCK_COUNT, command.data());
        return;
    }
}
