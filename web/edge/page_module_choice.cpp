// Which module the page serves: the program's own rule (usb/module_choice.h) over the devices
// that the browser grants the page. A browser tells no port, so the script lists each device as
// a number of its own and says which one the run has served; the rule decides, and the script
// carries out its answer: takes the module it names, or lets the operator choose in the chooser.
// What the browser's connect and disconnect events showed between two looks reaches the rule at
// the next look, so that a module seen at any moment from Connect on counts, not only the looks.
#include <algorithm>
#include <array>
#include <cstdint>
#include <emscripten.h>
#include <span>

#include "edge/webusb.h"
#include "usb/module_choice.h"

// One listed device as the script writes it: its number, and whether it is the run's.
struct listed_device {
    std::uint32_t identity;
    std::uint32_t served;
};

EM_JS(void, js_watch_modules, (int vendor, int product),
      { kald12Page.watchModules(vendor, product); });
EM_ASYNC_JS(int, js_list_modules, (listed_device * devices, int room),
            { return await kald12Page.listModules(devices, room); });
EM_JS(int, js_take_snapshot, (listed_device * devices, int room),
      { return kald12Page.takeSnapshot(devices, room); });
EM_JS(void, js_serve_listed, (int index), { kald12Page.serveListed(index); });
EM_ASYNC_JS(int, js_choose_in_browser, (), { return await kald12Page.chooseAtConnect(); });
EM_JS(void, js_offer_choice, (int another), { kald12Page.offerChoice(another); });
EM_ASYNC_JS(int, js_wait_for_choice, (int milliseconds),
            { return await kald12Page.waitForChoice(milliseconds); });
EM_ASYNC_JS(int, js_end_choice, (), { return await kald12Page.endChoice(); });

namespace {

// More granted modules than this are more than one all the same: the rule asks.
constexpr std::size_t LISTING_ROOM = 32;

// The page can always ask its operator; the browser never lists the old device object again.
constexpr choice_edge PAGE_EDGE{true, false};

struct listing {
    std::array<module_candidate, LISTING_ROOM> candidates{};
    std::size_t count = 0;
    [[nodiscard]] std::span<const module_candidate> listed() const {
        return std::span(candidates).first(count);
    }
};

// The script's records as the rule's candidates, without a port.
void take_records(std::span<const listed_device> records, listing& into) {
    into.count = records.size();
    for (std::size_t index = 0; index < records.size(); ++index) {
        into.candidates.at(index) = {module_port{}, records[index].served != 0,
                                     records[index].identity};
    }
}

std::array<listed_device, LISTING_ROOM> records{};

listing list_granted() {
    const int count = js_list_modules(records.data(), static_cast<int>(records.size()));
    listing listed;
    take_records(std::span(records).first(static_cast<std::size_t>(count)), listed);
    return listed;
}

// What the run has seen of the modules from its Connect on.
module_search search;

// Hands the rule every moment that the browser's events showed since the last look.
void note_events() {
    for (;;) {
        const int count = js_take_snapshot(records.data(), static_cast<int>(records.size()));
        if (count < 0) {
            return;
        }
        listing seen;
        take_records(std::span(records).first(static_cast<std::size_t>(count)), seen);
        note_modules(search, seen.listed());
    }
}

// The module that the operator chose after a reset is the run's device from now on: a later
// search starts its own count of newcomers, while every other module seen since Connect stays
// seen. (A module that the rule serves, the rule's own search already counts so.)
void chosen_by_operator() {
    const bool others_seen = search.others_seen;
    search = start_search(module_port{}, 1);
    search.others_seen = others_seen;
}

} // namespace

bool web_choose_module(std::uint16_t vendor, std::uint16_t product) {
    js_watch_modules(vendor, product);
    const listing granted = list_granted();
    const module_choice choice = choose_module(granted.listed(), nullptr, PAGE_EDGE);
    if (choice.outcome == choice_outcome::serve) {
        js_serve_listed(static_cast<int>(choice.index));
    } else if (js_choose_in_browser() == 0) {
        return false;
    }
    search = start_search(module_port{}, granted.count);
    return true;
}

bool web_find_module_again(int look_ms, int interval_ms) {
    const double deadline = emscripten_get_now() + look_ms;
    js_offer_choice(0);
    bool operator_chooses = false;
    for (;;) {
        if (!operator_chooses) {
            note_events();
            const listing granted = list_granted();
            const module_choice choice =
                choose_returned_module(search, granted.listed(), PAGE_EDGE);
            if (choice.outcome == choice_outcome::serve) {
                js_serve_listed(static_cast<int>(choice.index));
                static_cast<void>(js_end_choice());
                return true;
            }
            if (choice.outcome == choice_outcome::operator_chooses) {
                operator_chooses = true; // for good: what the rule could not tell stays so
                js_offer_choice(1);
            }
        }
        const double left = deadline - emscripten_get_now();
        if (left <= 0) {
            break;
        }
        const int wait = operator_chooses ? static_cast<int>(left)
                                          : std::min(static_cast<int>(left), interval_ms);
        if (js_wait_for_choice(wait) != 0) {
            chosen_by_operator();
            return true;
        }
    }
    // As the program, the page gives up at its deadline; a chooser that the operator has open
    // then is waited for, since the choice is theirs.
    if (js_end_choice() == 0) {
        return false;
    }
    chosen_by_operator();
    return true;
}
