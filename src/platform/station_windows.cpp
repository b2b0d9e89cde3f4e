// The station on Windows: not built yet. station_supported() says so, and the program refuses
// --station with a line that says so (status 2) before any of the functions below is called;
// they are here so that the program links, and do nothing.
#include "platform/station_terminal.h"
#include "platform/station_wait.h"
#include "platform/unit_process.h"

bool station_supported() {
    return false;
}

bool start_station_wait() {
    return false;
}
const char* station_wait_problem() {
    return "the station is not available on Windows yet";
}
void stop_station_wait() {}
void watch_descriptor(int /*descriptor*/, std::uint32_t /*token*/) {}
void forget_descriptor(int /*descriptor*/) {}
bool watch_standard_input(std::uint32_t /*token*/) {
    return false;
}
void forget_standard_input() {}
void watch_interruptions(std::uint32_t /*token*/) {}
std::size_t wait_for_station_events(std::span<std::uint32_t> /*ready*/, int /*timeout_ms*/) {
    return 0;
}
int take_interruptions() {
    return 0;
}

bool start_unit_process(std::span<const char* const> /*args*/, bool /*with_input*/,
                        unit_process& /*unit*/) {
    return false;
}
const char* unit_process_problem() {
    return station_wait_problem();
}
void give_unit_enter(unit_process& /*unit*/) {}
void end_unit_input(unit_process& /*unit*/) {}
void interrupt_unit(const unit_process& /*unit*/) {}
long read_unit_stream(int /*stream*/, std::span<char> /*buffer*/) {
    return 0;
}
void close_unit_stream(int& /*stream*/) {}
bool unit_has_ended(unit_process& /*unit*/, unit_end& /*end*/) {
    return false;
}

bool output_is_terminal() {
    return false;
}
std::size_t terminal_width() {
    return 80; // NOLINT(*-magic-numbers): a console's usual width
}
void hide_typed_keys() {}
void show_typed_keys() {}
station_keys read_station_keys() {
    return {0, true};
}
