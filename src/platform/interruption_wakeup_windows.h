// Shared by this folder's Windows implementation files only: the event that is set when an
// interruption arrives, so that a wait on input or a pause can wait on it. The program's other
// layers never see it.
#pragma once

// The event as a Windows HANDLE, or null before watch_for_interruptions().
void* interruption_wakeup_event();
