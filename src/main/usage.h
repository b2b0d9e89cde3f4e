// The texts that describe the program rather than a module: --help and --version.
#pragma once

constexpr const char* SYNOPSIS =
    "kald12-update [--port BUS-PORT[.PORT...]] [--report FILE] [--check-reboot] [hw NUMBER]";

void print_help();
void print_version();
