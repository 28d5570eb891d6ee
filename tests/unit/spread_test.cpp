/*
 * Checks how accepted connections are divided among event loops, from the bare comparison of two
 * counts up to moving counts between Worker objects. The first two tests need no workers and feed
 * plain numbers to hand_over and LoopPicker. The others build ThreeLoops, treat the middle worker
 * as the accepting one and set its count by hand. share_connections has to run before lighter_loop
 * can name another loop; until then the result is null.
 */
#include "http/spread.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

namespace {

TEST(Spread, HandsOverOnlyToALoopWithClearlyFewerConnections) {
    using http::spread_margin;
    // The margin is inclusive: against 100, a count of 100 - spread_margin is low enough and one
    // more is not. In {0, 50} an unsigned own - other would wrap to a huge number and pass for a
    // large lead.
    const std::vector<std::tuple<std::size_t, std::size_t, bool>> cases = {
        {0, 0, false},
        {spread_margin - 1, 0, false},
        {spread_margin, 0, true},
        {100, 100 - spread_margin + 1, false},
        {100, 100 - spread_margin, true},
        {0, 50, false},
        {50, 0, true},
    };
    for (const auto& [own, other, expected] : cases) {
        EXPECT_EQ(http::hand_over(own, other), expected) << own << " against " << other;
    }
}

TEST(Spread, PicksEveryOtherLoopAndNeverTheAcceptingOne) {
    for (const std::size_t count : {2u, 3u, 15u, 256u}) {
        for (const std::size_t except : {std::size_t{0}, count / 2, count - 1}) {
            http::LoopPicker picker(count * 1000 + except);
            std::set<std::size_t> picked;
            // With even picks each allowed index is expected about 64 times, so one missing by
            // chance is practically impossible.
            for (std::size_t i = 0; i < 64 * count; ++i) {
                const std::size_t index = picker.pick(count, except);
                ASSERT_LT(index, count);
                ASSERT_NE(index, except);
                picked.insert(index);
            }
            EXPECT_EQ(picked.size(), count - 1) << count << " loops, accepting " << except;
        }
    }
}

// Three loops that serve nothing, the middle one the loop under test.
struct ThreeLoops {
    ThreeLoops() {
        for (int i = 0; i < 3; ++i) {
            loops.push_back(&workers.emplace_back(handler));
        }
    }
    // Declared before workers, so it is destroyed after them.
    const http::Handler handler = [](http::ResponseWriter&, const http::Request&) {};
    // A deque, because emplace_back leaves earlier elements where they are; the pointers kept in
    // loops would dangle if the workers moved.
    std::deque<http::Worker> workers;
    std::vector<http::Worker*> loops;
};

TEST(Spread, ChoosesTheLoopAsEachWaySays) {
    ThreeLoops three;
    std::vector<http::Worker*>& loops = three.loops;
    http::Worker& own = *loops[1];

    http::Spread in_turn(http::Spread::Way::in_turn, own, loops);
    // The second round shows the turn wrapping from the last loop to the first.
    for (int round = 0; round < 2; ++round) {
        for (http::Worker* loop : loops) {
            EXPECT_EQ(&in_turn.next(), loop);
        }
    }
    own.connections = 100;

    // Evenly: every loop serves what it accepts, however many it holds.
    http::Spread evenly(http::Spread::Way::evenly, own, loops);
    EXPECT_EQ(&evenly.next(), &own);
}

TEST(Spread, AWaitingConnectionGoesWhereClearlyFewerAre) {
    ThreeLoops three;
    std::vector<http::Worker*>& loops = three.loops;
    http::Worker& own = *loops[1];
    own.connections = 100;
    EXPECT_EQ(http::lighter_loop(own), nullptr) << "a loop that shares no socket keeps them";

    // Its waiting connections leave the loop for those that hold fewer until they are nearly
    // level (the loop compared with is picked at random, so within a few margins).
    http::share_connections(loops);
    // lighter_loop only names a target, so the test moves the counts itself. Going from 100, 0, 0
    // to level takes about 67 moves.
    for (int i = 0; i < 1000; ++i) {
        if (http::Worker* lighter = http::lighter_loop(own)) {
            EXPECT_NE(lighter, &own);
            own.count_connections(-1);
            lighter->count_connections(+1);
        }
    }
    // Signed, so that held(i) - 33 can fall below zero.
    const auto held = [&](int i) { return static_cast<long>(loops[i]->connections.load()); };
    EXPECT_EQ(held(0) + held(1) + held(2), 100);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(std::abs(held(i) - 100 / 3), 2 * static_cast<long>(http::spread_margin)) << i;
    }
    for (http::Worker* loop : loops) {
        loop->connections = 10;
    }
    EXPECT_EQ(http::lighter_loop(own), nullptr) << "level loops keep their connections";
}

} // namespace
