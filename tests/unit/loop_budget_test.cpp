#include "http/loop_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

TEST(LoopBudget, OneLoopPerCpuWithinAShareOfTheDescriptors) {
    struct Case {
        unsigned cpus;
        std::optional<std::uint64_t> limit;
        std::uint64_t open;
        std::optional<unsigned> loops;
    };
    const std::vector<Case> cases = {
        // No limit, or one wide enough: every CPU.
        {15, std::nullopt, 3, 15u},
        {256, std::nullopt, 3, 256u},
        {15, 20000, 3, 15u},
        {2, 1024, 3, 2u},
        {0, 1024, 3, 1u},
        // The loops take at most an eighth of what is left, four descriptors each.
        {256, 1024, 3, 31u},
        {15, 256, 3, 7u},
        {15, 131, 3, 4u},
        {15, 130, 3, 3u},
        {15, 64, 3, 1u},
        // At least one loop while one loop and one connection fit.
        {15, 32, 3, 1u},
        {15, 16, 3, 1u},
        {1, 16, 3, 1u},
        {15, 9, 3, 1u},
        {15, 9, 4, std::nullopt},
        {1, 8, 3, std::nullopt},
        {4, 3, 3, std::nullopt},
        // More open than the limit (inherited before it was lowered).
        {4, 16, 20, std::nullopt},
        // Descriptors inherited count against the share.
        {15, 1024, 900, 3u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::event_loops(c.cpus, c.limit, c.open), c.loops)
            << c.cpus << " CPUs, limit " << c.limit.value_or(0) << ", " << c.open << " open";
    }
}

} // namespace
