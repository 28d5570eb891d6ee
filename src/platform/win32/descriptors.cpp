#include "descriptors.hpp"

// Windows has no per-process limit on open handles that a server of this size could meet:
// sockets and files are kernel handles, bounded only by memory.
DescriptorUse descriptor_use() {
    return {};
}
