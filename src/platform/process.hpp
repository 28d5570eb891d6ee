#pragma once

#include <cstdint>
#include <optional>

// Process-wide settings made once at start-up: a peer that disconnects mid-send must not
// end the process, the open-file limit is raised as far as allowed, and large buffers go back
// to the system when they are freed.
void prepare_process();

// The descriptors this process may hold open at once (its soft open-file limit, read after
// prepare_process has raised it), or nothing where the system sets no such limit; and how many
// it holds open now.
struct DescriptorUse {
    std::optional<std::uint64_t> limit;
    std::uint64_t open = 0;
};

DescriptorUse descriptor_use();
