// Which module a run serves: one rule over the modules that an edge lists (libusb's device list
// for the program, the devices that a browser grants the page), when the run chooses its module
// and each time it looks for that module after a reset. A module is known by its port alone: it
// reports no serial number. An edge that cannot tell where a module is plugged in (a browser)
// lists its candidates without a port, and the rule then never takes a module by itself that could
// be another one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "usb/module_port.h"

// One module that an edge lists.
struct module_candidate {
    module_port port; // depth 0: the edge cannot tell where it is plugged in
    // The device object that the run has served so far: before its reset the module itself,
    // afterwards the object that it left behind (or, where the edge re-uses objects, the module
    // listed again).
    bool served_device = false;
    // Tells one listed device from another across the looks of a search: a bus address, or a
    // number of the edge's own for each device object it has seen.
    std::uint32_t identity = 0;
};

// What an edge can do that the rule must know.
struct choice_edge {
    // The edge can let its operator choose (a page opens the browser's chooser); otherwise
    // nobody can be asked, and what the rule cannot tell is not served.
    bool operator_can_choose = false;
    // After a reset the edge may list the served device object again once the module is back
    // (libusb for Windows re-uses the object of a device instance that Windows kept).
    bool relists_served_device = false;
};

enum class choice_outcome {
    serve,            // the candidate at index
    none,             // no module to serve, or none yet
    operator_chooses, // only the operator can tell which module is this run's
};

struct module_choice {
    choice_outcome outcome = choice_outcome::none;
    std::size_t index = 0; // serve: the candidate chosen
};

// The run's first choice. With a port asked for, the module at that port and no other. Without
// one, a program takes the first module listed, as it always did; an edge with an operator to ask
// takes a module by itself only when it is the only one, and otherwise lets the operator choose.
module_choice choose_module(std::span<const module_candidate> candidates,
                            const module_port* only_at, const choice_edge& edge);

// What a run remembers of the modules it has seen, from its choice to the end of its search for
// the module after a reset. With the port known, the module is the one back at its port. Without
// it, the returning module can be taken only while no other module could be it: once two modules
// were attached at one moment, or two different devices appeared besides the served one, the
// search can no longer tell, whatever it sees later.
struct module_search {
    module_port port;           // the served module's; depth 0: unknown
    bool others_seen = false;   // another module was seen since the choice
    bool newcomer_seen = false; // a device besides the served one was seen: the first is this
    std::uint32_t newcomer = 0; //
};

// Starts the search's memory at the run's choice, with the number of modules listed then.
module_search start_search(const module_port& port, std::size_t modules_listed);

// Notes one look at the modules attached, at any moment of the run: while the module is away for
// its reset, and before, as the edge can.
void note_modules(module_search& search, std::span<const module_candidate> candidates);

// One look for the module after a reset: notes the look, then chooses. The module served is the
// run's from then on: the search goes on from it, for the next reset of the same run.
module_choice choose_returned_module(module_search& search,
                                     std::span<const module_candidate> candidates,
                                     const choice_edge& edge);
