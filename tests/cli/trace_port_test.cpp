// TracePort around the recording fake: the library's operation makes
// exactly the calls it makes without it, and the trace says what they did,
// timed by an injected clock.
#include <gtest/gtest.h>

#include "serial/operations.h"
#include "support/recording_port.h"
#include "trace_port.h"
#include "usb/operations.h"

namespace nemlo::cli {
namespace {

using namespace std::chrono_literals;

// Every reading of the clock is 1 ms after the one before.
TracePort::Now ticking_clock() {
    return [t = std::chrono::steady_clock::time_point{}]() mutable { return t += 1ms; };
}

TEST(TracePort, TheOperationMakesTheSameCallsAndTheTraceShowsThem) {
    test::RecordingPort bare;
    bare.reply({0x84, 0x83, 0x82, 0x81});
    std::uint16_t bare_value = 0;
    ASSERT_EQ(serial::measure(bare, test::RecordingPort::fake_handle(), 1, &bare_value), 1);

    test::RecordingPort inner;
    inner.reply({0x84, 0x83, 0x82, 0x81});
    std::vector<std::string> lines;
    TracePort traced(
        inner, [&lines](const TraceEvent& e) { lines.push_back(trace_text(e)); }, ticking_clock());
    std::uint16_t value = 0;
    ASSERT_EQ(serial::measure(traced, test::RecordingPort::fake_handle(), 1, &value), 1);
    EXPECT_EQ(value, bare_value);
    EXPECT_EQ(inner.trace(), bare.trace());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "+0.001000 purge 12",
                         "+0.002000 write 01 (1 written)",
                         "+0.003000 sleep 10",
                         "+0.004000 write 86 (1 written)",
                         "+0.005000 sleep 10",
                         "+0.006000 sleep 10",
                         "+0.007000 read 4, got 4: 84 83 82 81",
                     }));
}

TEST(TracePort, TheRecordKeepsTheLastReadOrWrite) {
    test::RecordingPort inner;
    inner.reply({0x81, 0x82, 0x83});  // a 16-byte hello cut to 3
    std::vector<std::string> json;
    TracePort traced(
        inner, [&json](const TraceEvent& e) { json.push_back(trace_json(e)); }, ticking_clock());
    traced.begin();
    HelloRecord record{};
    EXPECT_EQ(serial::hello(traced, test::RecordingPort::fake_handle(), 1, &record), 0);
    ASSERT_TRUE(traced.record().last_io.has_value());
    EXPECT_EQ(traced.record().last_io->kind, TraceEvent::Kind::kRead);
    EXPECT_EQ(traced.record().last_io->value, 16u);
    EXPECT_EQ(traced.record().last_io->count, 3u);
    EXPECT_FALSE(traced.record().call_failed());
    EXPECT_EQ(json.back(),
              "{\"t\":0.006000,\"op\":\"read\",\"asked\":16,\"received\":3,\"bytes\":[129,130,131],\"ok\":true}");

    // A request byte the port refuses ends the next exchange at that write.
    inner.fail("write", 2);
    traced.begin();
    EXPECT_EQ(usb::lock_result(traced, test::RecordingPort::fake_handle(), 1), 0);
    ASSERT_TRUE(traced.record().last_io.has_value());
    EXPECT_EQ(traced.record().last_io->kind, TraceEvent::Kind::kWrite);
    EXPECT_TRUE(traced.record().call_failed());
}

}  // namespace
}  // namespace nemlo::cli
