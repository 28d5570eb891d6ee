#include "platform/stop_signals.hpp"

#include <csignal>
#include <unistd.h>

namespace {

// The status a shell reports for a process that a signal ended.
void end_process(int signal_number) {
    _exit(128 + signal_number);
}

} // namespace

void end_on_stop_signals() {
    // Any other process already ends on these signals by their default action, and its parent
    // sees the signal as the cause; only the first process of a PID namespace needs a handler.
    if (getpid() != 1) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = end_process;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
