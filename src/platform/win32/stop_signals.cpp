#include "platform/stop_signals.hpp"

// Windows ends a console program on Ctrl+C, Ctrl+Break and a close of its console by default,
// wherever the program runs, so nothing needs to change.
void end_on_stop_signals() {}
