// The benchmark's limits: the sensor's turnaround delays every reply once,
// and only where the reply, not one of the library's pauses, ends the
// exchange; the sleeps' wake-ups stay out of the limit.
#include <gtest/gtest.h>

#include <vector>

#include "exchange_model.h"

namespace nemlo::bench {
namespace {

using Kind = Step::Kind;

constexpr double kTurnaroundMs = 0.25;

// A serial hello: two paced bytes, then a 16-byte reply.
const std::vector<Step> kSerialHello{{Kind::kPacedWrite, 2, 16, 0}, {Kind::kRead, 16, 0, 0}};
// A serial measure: its 10 ms pause hides a 4-byte reply at either speed.
const std::vector<Step> kSerialMeasure{{Kind::kPacedWrite, 2, 4, 0}, {Kind::kSleep, 0, 0, 10}, {Kind::kRead, 4, 0, 0}};
// Two one-byte USB parameter reads: each reply is its own exchange.
const std::vector<Step> kUsbTwoReads{
    {Kind::kBurstWrite, 4, 2, 0}, {Kind::kRead, 2, 0, 1}, {Kind::kBurstWrite, 4, 2, 0}, {Kind::kRead, 2, 0, 1}};

TEST(ExchangeModel, TheTurnaroundDelaysEveryReplyThatEndsAnExchange) {
    const double bt = byte_time_ms(9600);
    const struct {
        const char* name;
        const std::vector<Step>& steps;
        double wire_limit_ms;  // a sensor answering in its wire time alone
        double added_ms;       // what the turnaround adds to that
    } cases[] = {
        // The second byte leaves after the first one's wire time and 10 ms;
        // the reply follows its arrival: 18 bytes on the line in all.
        {"serial hello", kSerialHello, 10 + 18 * bt, kTurnaroundMs},
        // Two paced bytes and 10 ms: the reply is in long before.
        {"serial measure", kSerialMeasure, 2 * (10 + bt) + 10, 0},
        // Each exchange: 6 bytes on the line, longer than the 1 ms lead-in.
        {"USB parameter reads", kUsbTwoReads, 2 * 6 * bt, 2 * kTurnaroundMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Limit wire = limit_of(c.steps, 9600);
        const Limit late = limit_of(c.steps, 9600, Delays{0, 0, kTurnaroundMs});
        EXPECT_NEAR(wire.limit_ms, c.wire_limit_ms, 1e-9);
        EXPECT_NEAR(late.limit_ms - wire.limit_ms, c.added_ms, 1e-9);
        // The plain sum is no timeline: the turnaround is not in it.
        EXPECT_DOUBLE_EQ(late.sum_ms, wire.sum_ms);
    }
}

// At 115200 a one-byte read's reply is in before its 1 ms lead-in ends: the
// lead-in alone decides, the turnaround hides behind it.
TEST(ExchangeModel, ALeadInLongerThanReplyAndTurnaroundHidesBoth) {
    const Limit wire = limit_of(kUsbTwoReads, 115200);
    const Limit late = limit_of(kUsbTwoReads, 115200, Delays{0, 0, kTurnaroundMs});
    EXPECT_NEAR(wire.limit_ms, 2.0, 1e-9);
    EXPECT_NEAR(late.limit_ms, 2.0, 1e-9);
}

}  // namespace
}  // namespace nemlo::bench
