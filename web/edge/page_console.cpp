// The console of the page: the dialogue is the text of the element "dialogue", each print
// appended as it is made, so a progress mark shows as soon as the browser paints between two
// transfers; the three waits are the page's button and the Enter key; the pause is a timer.
#include "edge/page_console.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <emscripten.h>

#include "platform/console.h"
#include "platform/interruption.h"
#include "update/program_device.h"

EM_JS(void, js_print, (const char* text), { kald12Page.print(UTF8ToString(text)); });
EM_JS(void, js_warning, (const char* text), { kald12Page.warning(UTF8ToString(text)); });
EM_JS(int, js_revision_length, (), { return lengthBytesUTF8(kald12Page.revisionChoice()); });
EM_JS(void, js_revision_choice, (char* text, int size),
      { stringToUTF8(kald12Page.revisionChoice(), text, size); });
EM_JS(void, js_learned_revision, (int revision), { kald12Page.learnedRevision(revision); });
EM_JS(void, js_point_to_revision_list, (), { kald12Page.pointToRevisionList(); });
EM_ASYNC_JS(int, js_lock_module, (), { return await kald12Page.lockModule(); });
EM_JS(void, js_run_ended, (const char* result), { kald12Page.ended(UTF8ToString(result)); });
EM_ASYNC_JS(void, js_wait_for_start, (int first), { await kald12Page.waitForStart(first); });
EM_ASYNC_JS(void, js_wait_for_enter, (), { await kald12Page.waitForEnter(); });
EM_ASYNC_JS(void, js_pause, (int milliseconds), { await kald12Page.pause(milliseconds); });

namespace {
// Longer than any line of the program.
constexpr std::size_t PRINT_BUFFER_SIZE = 512;
} // namespace

// The console's declared form, printf's; the format is checked at every call.
void console_print(const char* format, ...) { // NOLINT(cert-dcl50-cpp)
    std::array<char, PRINT_BUFFER_SIZE> text{};
    va_list arguments;
    va_start(arguments, format);
    // A longer text is cut at the buffer's end: no line of the program comes near it.
    static_cast<void>(std::vsnprintf(text.data(), text.size(), format, arguments));
    va_end(arguments);
    js_print(text.data());
}

// The operator answers each wait at the page; a page has no end of input and no signals.
key_wait wait_for_character() {
    js_wait_for_enter();
    return key_wait::key;
}

bool pause_ms(int milliseconds) {
    js_pause(milliseconds);
    return true;
}

// Closing the page ends everything at once; nothing arrives that the update must act on.
bool pending_interruption() {
    return false;
}

// Nor is there a second interruption to keep a line for.
void keep_interruption_line(const update_facts& /*facts*/) {}

void page_warning(const char* text) {
    js_warning(text);
}

int page_revision_length() {
    return js_revision_length();
}

void page_revision_choice(char* text, int size) {
    js_revision_choice(text, size);
}

void page_learned_revision(int revision) {
    js_learned_revision(revision);
}

void page_point_to_revision_list() {
    js_point_to_revision_list();
}

bool page_lock_module() {
    return js_lock_module() != 0;
}

void page_wait_for_start(bool first) {
    js_wait_for_start(first ? 1 : 0);
}

void page_run_ended(const char* result) {
    js_run_ended(result);
}
