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

TEST(PauseChain, EachPauseEndsItsLengthAndWireTimeAfterThePreviousDeadline) {
    test::FakeClock clock;
    clock.now = 1'000;
    clock.late_ns = 30'000;  // every wake-up 30 us late
    {
        PauseChain chain(clock);
        chain.pause_ns(10'000'000, 95'000);  // a paced byte at 115200 baud
        clock.now += 7'000;                  // a write between the pauses
        chain.pause_ns(10'000'000, 95'000);
        clock.now += 7'000;
        chain.pause_ns(10'000'000);  // before the reply: no byte on its way
    }
    // Neither the lateness nor the writes add up: they come out of the
    // bytes' wire time, and the pause with no byte on its way ends its whole
    // length after the last deadline.
    EXPECT_EQ(clock.deadlines, (Deadlines{10'096'000, 20'191'000, 30'191'000}));
}

// Late by more than the wire time (a loaded machine): the pause after a
// byte still lasts its own length from when it was asked for, so the sensor
// never gets two bytes less than that apart and the line is never let go
// early after the last one.
TEST(PauseChain, NoPauseIsShorterThanItsLengthHoweverLateTheLastWokeUp) {
    test::FakeClock clock;
    PauseChain chain(clock);
    chain.pause_ns(10'000'000, 95'000);
    clock.now += 3'000'000;  // woke 3 ms late, or the write took that long
    chain.pause_ns(10'000'000, 95'000);
    chain.pause_ns(10'000'000, 95'000);
    EXPECT_EQ(clock.deadlines, (Deadlines{10'095'000, 23'095'000, 33'190'000}));
}

TEST(PauseChain, ARestartCountsTheNextPauseFromItsOwnStart) {
    test::FakeClock clock;
    clock.late_ns = 30'000;
    PauseChain chain(clock);
    chain.pause_ns(10'000'000);
    clock.now += 4'000'000;  // a read that waited for the sensor
    chain.restart();
    chain.pause_ns(10'000'000, 95'000);
    chain.pause_ns(10'000'000, 95'000);
    EXPECT_EQ(clock.deadlines, (Deadlines{10'000'000, 24'125'000, 34'220'000}));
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
