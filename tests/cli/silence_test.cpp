// The stream's silence, on a clock the test moves: only waits on the line
// count, and a wait the tool was stopped in counts for nothing.
#include "silence.h"

#include <gtest/gtest.h>

namespace nemlo::cli {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    SilenceClock::Clock::time_point now{};
    SilenceClock::Now function() {
        return [this] { return now; };
    }
};

TEST(SilenceClock, OnlyTimeWaitingOnTheLineCounts) {
    FakeClock clock;
    SilenceClock silence(3000ms, clock.function());
    silence.begin_wait(0);
    clock.now += 2000ms;
    silence.end_wait(0);
    EXPECT_FALSE(silence.expired());
    EXPECT_EQ(silence.remaining(), 1000ms);
    // Blocked writing to a reader that stalls: not waiting on the line.
    clock.now += 10s;
    EXPECT_FALSE(silence.expired());
    silence.begin_wait(0);
    clock.now += 1000ms;
    silence.end_wait(0);
    EXPECT_TRUE(silence.expired());
    EXPECT_EQ(silence.remaining(), 0ms);
}

TEST(SilenceClock, AWaitTheToolWasStoppedInCountsForNothing) {
    FakeClock clock;
    SilenceClock silence(3000ms, clock.function());
    silence.begin_wait(4);
    clock.now += 10s;  // ^Z, and fg ten seconds later
    silence.end_wait(5);
    EXPECT_FALSE(silence.expired());
    EXPECT_EQ(silence.remaining(), 3000ms);
}

TEST(SilenceClock, AResultStartsTheSilenceAgain) {
    FakeClock clock;
    SilenceClock silence(3000ms, clock.function());
    silence.begin_wait(0);
    clock.now += 2900ms;
    silence.end_wait(0);
    silence.result();
    EXPECT_EQ(silence.remaining(), 3000ms);
    silence.begin_wait(0);
    clock.now += 3000ms;
    silence.end_wait(0);
    EXPECT_TRUE(silence.expired());
}

}  // namespace
}  // namespace nemlo::cli
