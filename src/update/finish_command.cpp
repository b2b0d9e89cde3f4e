#include "update/finish_command.h"

#include <cstdio>

#include "firmware/firmware_images.h"
#include "usb/port_name.h"

static_assert(FINISH_COMMAND_SIZE >= sizeof("kald12-update --port  hw 65535") + PORT_NAME_SIZE,
              "room for the longest port name and revision");

bool finishable(std::uint16_t revision) {
    return find_firmware_image(revision).has_value();
}

finish_command finish_command_for(const module_port& port, std::uint16_t revision) {
    finish_command command{};
    const int number = revision;
    if (port.depth > 0) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): snprintf bounds the text
        static_cast<void>(std::snprintf(command.data(), command.size(),
                                        "kald12-update --port %s hw %d", name_of_port(port).data(),
                                        number));
    } else {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        static_cast<void>(
            std::snprintf(command.data(), command.size(), "kald12-update hw %d", number));
    }
    return command;
}
