#pragma once

#include <cstdint>
#include <optional>

// The descriptors this process may hold open at once (its soft open-file limit, read after
// prepare_process has raised it), or nothing where the system sets no such limit; and how many
// it holds open now.
struct DescriptorUse {
    std::optional<std::uint64_t> limit;
    std::uint64_t open = 0;
};

DescriptorUse descriptor_use();
