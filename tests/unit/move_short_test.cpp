#include "http/move_short.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Every size up to twice the widest piece, moved forwards and backwards by every distance up to
// past it, overlapping or not, comes out as memmove leaves it, and nothing around it changes.
TEST(MoveShort, MovesAsMemmoveDoes) {
    constexpr std::size_t most = 80;
    constexpr std::size_t room = 3 * most;
    std::string original(room, '\0');
    for (std::size_t i = 0; i < room; ++i) {
        original[i] = static_cast<char>('!' + i % 90);
    }
    for (std::size_t size = 0; size <= most; ++size) {
        for (std::size_t from = most - 40; from <= most + 40; ++from) {
            std::string moved = original;
            std::string expected = original;
            http::move_short(moved.data() + most, moved.data() + from, size);
            std::memmove(expected.data() + most, expected.data() + from, size);
            ASSERT_EQ(moved, expected) << "size " << size << " from " << from;
        }
    }
}

} // namespace
