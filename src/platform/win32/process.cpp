#include "platform/process.hpp"

void prepare_process() {
    // Nothing to do: Windows reports a send to a closed connection as an error, never a
    // signal, and sockets are not counted against the C runtime's descriptor limit.
}

// Windows has no per-process limit on open handles that a server of this size could meet:
// sockets and files are kernel handles, bounded only by memory.
DescriptorUse descriptor_use() {
    return {};
}
