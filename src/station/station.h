// kald12-update --station: serves the modules attached and every module plugged in later, each
// at its own port and side by side, one unit after the other at each port, until told to stop
// (or --units are done). Each unit is an ordinary run of the program in a process of its own.
#pragma once

#include "main/command_line.h"

// Runs the station; returns its exit status, or RUN_INTERRUPTED (main.cpp then ends the process
// by the interruption's signal). program is the name the units are started with.
int run_station(const command_options& options, const char* program);
