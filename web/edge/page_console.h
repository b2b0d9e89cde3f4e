// The page's own text, apart from the module's dialogue.
#pragma once

// What the page shows apart from the dialogue: the stand-in build's warning.
void page_warning(const char* text);
// The revision the operator chose for a module left in its loader, as the number that follows
// "hw" on the command line, or empty for none; at most size - 1 characters.
void page_revision_choice(char* text, int size);
// Clears the dialogue and waits for the operator to start a run (a button or the Enter key).
void page_wait_for_start(bool first);
// Tells the page and its readers that the run is over and how: "written" or "stopped".
void page_run_ended(const char* result);
