#include "main/usage.h"

#include <libusb.h>

#include "firmware/firmware_images.h"
#include "platform/console.h"

void print_help() {
    console_print("Usage: %s\n"
                  "       kald12-update --station [--units N] "
                  "[--port BUS-PORT[.PORT...][=REV]]...\n"
                  "                     [--report FILE] [--check-reboot] [hw NUMBER]\n"
                  "       kald12-update --list | --help | --version\n"
                  "Installs the built-in firmware into a KALD12 touch-display module attached by "
                  "USB.\n"
                  "\n"
                  "  hw NUMBER        the module's hardware revision when it is already in its "
                  "loader:\n"
                  "                   257 for 1.1, 258 for 1.2\n"
                  "  --port BUS-PORT[.PORT...]\n"
                  "                   serve only the module at this port, as --list shows it "
                  "(e.g. 1-2.3)\n"
                  "  --report FILE    append a JSON record of the run to FILE\n"
                  "  --check-reboot   after the write, wait for the module to answer from its "
                  "new firmware\n"
                  "  --list           list the attached modules by port; nothing is sent to them\n"
                  "  --station        serve every module attached and plugged in later, each at "
                  "its port\n"
                  "                   in a unit of its own, side by side, until Ctrl-C (once: "
                  "no new units,\n"
                  "                   twice: interrupt them, three times: end at once)\n"
                  "  --units N        with --station: end after N units\n"
                  "  --port P[=REV]   with --station, once or more: serve only these ports; REV "
                  "(257, 258)\n"
                  "                   for a module that arrives there in its loader\n"
                  "  -h, --help       show this help\n"
                  "  -V, --version    show the program's version and its images\n"
                  "\n"
                  "Exit status: 0 written, 1 not written, 2 command line refused, 3 written but "
                  "not recorded,\n"
                  "255 USB failure or module held by another copy of the program.\n",
                  SYNOPSIS);
}

void print_version() {
    // Reports the libusb in use at run time, and needs no libusb_init first.
    const libusb_version* library = libusb_get_version();
    console_print("kald12-update %s\n", KALD12_PROGRAM_VERSION);
    console_print("libusb %d.%d.%d.%d%s\n", library->major, library->minor, library->micro,
                  library->nano, library->rc);
    for (const image_identity& image : image_identities) {
        // The high byte is the major revision and the low byte the minor: 258 is 0x102, printed as
        // 1.2.
        console_print("image for hw %d.%d: %zu bytes, SHA-256 %s%s\n", image.hw_revision >> 8,
                      image.hw_revision & 0xFF, IMAGE_SIZE, image.sha256,
                      image.stand_in ? " (stand-in, not real firmware)" : "");
    }
}
