// The page's own text, apart from the module's dialogue.
#pragma once

// What the page shows apart from the dialogue: the stand-in build's warning.
void page_warning(const char* text);
// The revision chosen in the page's list for a module left in its loader, as the text that
// follows "hw" on the command line, or empty for none: its length in bytes, and the text itself
// into size bytes (its length and the terminating zero).
int page_revision_length();
void page_revision_choice(char* text, int size);
// The hardware revision that the module reported from its application firmware: the page keeps
// it for its session and shows it chosen in its list, where the operator sees and may change it.
void page_learned_revision(int revision);
// Points the operator to the list of revisions, below the dialogue, after the program's line
// for a module in its loader whose revision nobody knows.
void page_point_to_revision_list();
// One run at a time in all the page's tabs of this browser: false while another holds the lock,
// which the page gives back when its run ends.
bool page_lock_module();
// Clears the dialogue and waits for the operator to start a run (a button or the Enter key).
void page_wait_for_start(bool first);
// Tells the page and its readers that the run is over and how: "written" or "stopped".
void page_run_ended(const char* result);
