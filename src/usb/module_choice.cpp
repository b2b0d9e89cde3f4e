/*
 * Decides which listed module a run serves, at its start and after each reset, working on plain
 * candidate data alone. choose_module makes the first choice; start_search then opens a memory
 * that note_modules fills and choose_returned_module consults. One memory has to last through the
 * run's looks, since others_seen, once set, is not cleared here.
 */
#include "usb/module_choice.h"

#include "usb/port_name.h"

namespace {

module_choice serve(std::size_t index) {
    return {choice_outcome::serve, index};
}

module_choice cannot_tell(const choice_edge& edge) {
    return {edge.operator_can_choose ? choice_outcome::operator_chooses : choice_outcome::none, 0};
}

} // namespace

module_choice choose_module(std::span<const module_candidate> candidates,
                            const module_port* only_at, const choice_edge& edge) {
    // A requested port without a module gives none, even where an operator could choose.
    if (only_at != nullptr) {
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            if (same_port(candidates[index].port, *only_at)) {
                return serve(index);
            }
        }
        return {};
    }
    // An empty list goes to the operator too, not only a list of several.
    if (edge.operator_can_choose && candidates.size() != 1) {
        return {choice_outcome::operator_chooses, 0};
    }
    return candidates.empty() ? module_choice{} : serve(0);
}

module_search start_search(const module_port& port, std::size_t modules_listed) {
    module_search search;
    search.port = port;
    search.others_seen = modules_listed > 1;
    return search;
}

void note_modules(module_search& search, std::span<const module_candidate> candidates) {
    if (candidates.size() > 1) {
        search.others_seen = true;
    }
    // Identities 261 and 261 over two looks count as one newcomer; 261 and then 262 set
    // others_seen.
    for (const module_candidate& candidate : candidates) {
        if (candidate.served_device) {
            continue;
        }
        if (!search.newcomer_seen) {
            search.newcomer_seen = true;
            search.newcomer = candidate.identity;
        } else if (candidate.identity != search.newcomer) {
            search.others_seen = true; // two newcomers: at most one of them is this module
        }
    }
}

module_choice choose_returned_module(module_search& search,
                                     std::span<const module_candidate> candidates,
                                     const choice_edge& edge) {
    note_modules(search, candidates);
    if (search.port.depth > 0) {
        // A new device at the port first: the served object, listed again, may be one that has
        // not left yet.
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            if (!candidates[index].served_device &&
                same_port(candidates[index].port, search.port)) {
                return serve(index);
            }
        }
        // Where the edge does not relist it, the served object at the port is a leftover, and the
        // result stays none.
        for (std::size_t index = 0; index < candidates.size(); ++index) {
            if (edge.relists_served_device && candidates[index].served_device &&
                same_port(candidates[index].port, search.port)) {
                return serve(index);
            }
        }
        return {};
    }
    if (search.others_seen) {
        return cannot_tell(edge);
    }
    // At most one candidate is left here, as note_modules flags two. If newcomer_seen stayed set,
    // the module's new identity after another reset would pass for a second device.
    if (candidates.size() == 1 && (!candidates[0].served_device || edge.relists_served_device)) {
        // The module back is the served device of the next search, which counts its own
        // newcomers; every other module seen stays seen.
        search.newcomer_seen = false;
        return serve(0);
    }
    return {};
}
