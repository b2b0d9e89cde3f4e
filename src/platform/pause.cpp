/*
 * Blocks the calling thread for at least the given milliseconds.
 */
#include <chrono>
#include <thread>

#include "platform/console.h"

void pause_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
