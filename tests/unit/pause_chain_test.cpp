// The pauses of one operation on chained deadlines, against a clock that
// wakes every sleep late and lets time pass between the pauses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "os/clock.h"
#include "support/fake_clock.h"

namespace nemlo {
namespace {

using Deadlines = std::vector<std::int64_t>;

TEST(PauseChain, EachPauseEndsItsLengthAfterThePreviousDeadline) {
    test::FakeClock clock;
    clock.now = 1'000;
    clock.late_ns = 30'000;  // every wake-up 30 us late
    {
        PauseChain chain(clock);
        chain.pause_ns(10'000'000);
        clock.now += 7'000;  // a write between the pauses
        chain.pause_ns(10'000'000);
        chain.pause_ns(1'000'000);
    }
    // Neither the lateness nor the write adds up.
    EXPECT_EQ(clock.deadlines, (Deadlines{10'001'000, 20'001'000, 21'001'000}));
}

TEST(PauseChain, ARestartCountsTheNextPauseFromItsOwnStart) {
    test::FakeClock clock;
    clock.late_ns = 30'000;
    PauseChain chain(clock);
    chain.pause_ns(10'000'000);
    clock.now += 4'000'000;  // a read that waited for the sensor
    chain.restart();
    chain.pause_ns(10'000'000);
    chain.pause_ns(10'000'000);
    EXPECT_EQ(clock.deadlines, (Deadlines{10'000'000, 24'030'000, 34'030'000}));
}

// The precise timers are asked for once per operation, and only by one that
// pauses at all; what begin returned is handed back at the end.
TEST(PauseChain, PreciseTimingOnceAroundAllPausesOfAnOperation) {
    test::FakeClock clock;
    { PauseChain idle(clock); }
    EXPECT_EQ(clock.precise_begun, 0);
    EXPECT_EQ(clock.precise_ended, 0);
    {
        PauseChain chain(clock);
        for (int i = 0; i < 5; ++i) chain.pause_ns(1'000'000);
        chain.restart();
        chain.pause_ns(1'000'000);
        EXPECT_EQ(clock.precise_begun, 1);
        EXPECT_EQ(clock.precise_ended, 0);
    }
    EXPECT_EQ(clock.precise_ended, 1);
}

TEST(PauseChain, ANegativeLengthDoesNotMoveTheDeadlineBack) {
    test::FakeClock clock;
    PauseChain chain(clock);
    chain.pause_ns(2'000'000);
    chain.pause_ns(-5'000'000);
    EXPECT_EQ(clock.deadlines, (Deadlines{2'000'000, 2'000'000}));
}

}  // namespace
}  // namespace nemlo
