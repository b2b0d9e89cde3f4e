// One run per module: an exclusive lock named by the module's port, shared by every copy of
// the program on the host and held until it is released or the process ends (also when it
// is killed, so that no lock outlives its holder).
#pragma once

#include <cstdint>

struct module_lock {
    std::intptr_t handle = -1; // the system's handle of the held lock; -1: none held
};

enum class lock_outcome {
    taken,       // held now, by this process
    busy,        // another process holds it
    unavailable, // the system refused it; the reason is in lock_problem()
};

// Takes the lock for the port named (as in "1-2.3") without waiting.
lock_outcome take_module_lock(const char* port_name, module_lock& lock);
// Gives it back; nothing happens for a lock not held.
void release_module_lock(module_lock& lock);
// Why the last take_module_lock could not take the lock: the lock's name and the system's reason.
const char* lock_problem();
