#pragma once

// How the process ends when it is interrupted or asked to terminate: at once, printing
// nothing, with no clean-up of its own.

// Makes an interrupt or a termination request end the process at once, also where it is the
// first process of its PID namespace (a container without an init), to which the system gives
// those signals no default action; everywhere else it changes nothing.
void end_on_stop_signals();
