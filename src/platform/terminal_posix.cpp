/*
 * Tells a terminal from a file or pipe through isatty.
 */
#include <unistd.h>

#include "platform/terminal.h"

bool standard_output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}
