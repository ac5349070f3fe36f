// The signals the program handles differently from how it was started.
#pragma once

#include <signal.h>

// A caller (sudo hands on what its own caller sends) could stop the program
// while it holds a request lock, and hold every later request up with it.
inline constexpr int job_control_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// At start, before anything else can fail: SIGPIPE and the job control
// signals ignored, SIGCHLD at its default; what was inherited is kept for
// the tools. A failure ends the process at once, before the root check.
void set_signal_handling();
// Whether the program was started with `sig` ignored.
bool inherited_ignored(int sig);
