#include "signals.hpp"

#include <unistd.h>

namespace {

sigset_t ignored_at_start;

void set_handling(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) < 0) _exit(101);
}

void remember(int sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) < 0) _exit(101);
    if (current.sa_handler == SIG_IGN) sigaddset(&ignored_at_start, sig);
}

}  // namespace

// A reader that went away must show up as a failed write, not end the
// process. With SIGCHLD ignored, as a caller may leave it, the kernel would
// reap the tools itself and no step could learn how its tool ended.
void set_signal_handling() {
    sigemptyset(&ignored_at_start);
    remember(SIGCHLD);
    for (int sig : job_control_signals) remember(sig);
    set_handling(SIGPIPE, SIG_IGN);
    for (int sig : job_control_signals) set_handling(sig, SIG_IGN);
    if (inherited_ignored(SIGCHLD)) set_handling(SIGCHLD, SIG_DFL);
}

bool inherited_ignored(int sig) { return sigismember(&ignored_at_start, sig) == 1; }
