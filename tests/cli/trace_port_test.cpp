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

// A line whose bytes arrive at set times on a made-up clock: each read
// advances the clock to the byte it returns, or by its whole time-out.
class TimedLine final : public Port {
public:
    using Time = std::chrono::steady_clock::time_point;
    explicit TimedLine(std::vector<std::chrono::milliseconds> arrivals) : arrivals_(std::move(arrivals)) {}

    Time now{};
    std::uint32_t longest_wait_ms = 0;
    std::uint32_t calls = 0;

    Handle open(const OpenRequest&) noexcept override { return test::RecordingPort::fake_handle(); }
    bool close(Handle) noexcept override { return true; }
    bool get_state(Handle, Dcb&) noexcept override { return true; }
    bool set_state(Handle, const Dcb&) noexcept override { return true; }
    bool set_timeouts(Handle, const CommTimeouts&) noexcept override { return true; }
    bool setup_queues(Handle, std::uint32_t, std::uint32_t) noexcept override { return true; }
    bool purge(Handle, std::uint32_t) noexcept override { return true; }
    bool set_event_mask(Handle, std::uint32_t) noexcept override { return true; }
    bool escape(Handle, std::uint32_t) noexcept override { return true; }
    bool write(Handle, const std::uint8_t*, std::uint32_t n, std::uint32_t& written) noexcept override {
        written = n;
        return true;
    }
    bool read(Handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& t) noexcept override {
        ++calls;
        received = 0;
        // Only one-byte reads under a total constant are expected here.
        if (n != 1 || t.ReadIntervalTimeout != 0 || t.ReadTotalTimeoutMultiplier != 0) return false;
        longest_wait_ms = std::max(longest_wait_ms, t.ReadTotalTimeoutConstant);
        const Time limit = now + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
        if (next_ < arrivals_.size() && Time{} + arrivals_[next_] <= limit) {
            now = std::max(now, Time{} + arrivals_[next_]);
            buffer[0] = static_cast<std::uint8_t>(0x80 + next_++);
            received = 1;
        } else {
            now = limit;
        }
        return true;
    }
    void sleep_ms(std::uint32_t) noexcept override {}
    void pause(Handle, PauseChain&, std::uint32_t, std::uint32_t) noexcept override {}

private:
    std::vector<std::chrono::milliseconds> arrivals_;
    std::size_t next_ = 0;
};

TEST(TracePort, SlicedReadsKeepTheTimeOutsAndEndOnCancel) {
    constexpr CommTimeouts kSerial{50, 50, 100, 0, 0};
    const struct {
        const char* what;
        std::vector<std::chrono::milliseconds> arrivals;
        std::uint32_t asked;
        std::optional<std::chrono::milliseconds> cancel_at;
        std::uint32_t received;
        std::chrono::milliseconds ends_at;
    } cases[] = {
        {"all bytes there", {0ms, 1ms, 2ms, 3ms, 4ms, 5ms}, 4, std::nullopt, 4, 3ms},
        {"silent: the whole total of 50 x 400 + 100 ms", {}, 400, std::nullopt, 0, 20100ms},
        {"three bytes, then the 50 ms interval", {0ms, 1ms, 2ms}, 16, std::nullopt, 3, 52ms},
        {"a byte every 40 ms runs into the total",
         {0ms, 40ms, 80ms, 120ms, 160ms, 200ms, 240ms, 280ms},
         4,
         std::nullopt,
         4,
         120ms},
        {"slow bytes under the total of 50 x 16 + 100 ms",
         {40ms,  80ms,  120ms, 160ms, 200ms, 240ms, 280ms, 320ms, 360ms, 400ms, 440ms, 480ms,
          520ms, 560ms, 600ms, 640ms, 680ms, 720ms, 760ms, 800ms, 840ms, 880ms, 920ms},
         16,
         std::nullopt,
         16,
         640ms},
        {"cancelled 120 ms into a silent 20 s read", {}, 400, 120ms, 0, 150ms},
        {"cancelled after the first byte", {0ms}, 400, 10ms, 1, 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimedLine line(c.arrivals);
        TracePort traced(line, {}, [&line] { return line.now; });
        const auto cancel_at = c.cancel_at;
        traced.slice_reads([&line, cancel_at] { return cancel_at && line.now >= TimedLine::Time{} + *cancel_at; });
        std::vector<std::uint8_t> buffer(c.asked, 0);
        std::uint32_t received = 99;
        traced.begin();
        ASSERT_TRUE(traced.read(test::RecordingPort::fake_handle(), buffer.data(), c.asked, received, kSerial));
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(line.now - TimedLine::Time{}, c.ends_at);
        for (std::uint32_t i = 0; i < received; ++i) EXPECT_EQ(buffer[i], 0x80 + i);
        // No slice waits longer than a stop may wait.
        EXPECT_LE(line.longest_wait_ms, 50u);
        // The trace and the record show the one read the caller asked for.
        ASSERT_TRUE(traced.record().last_io.has_value());
        EXPECT_EQ(traced.record().last_io->value, c.asked);
        EXPECT_EQ(traced.record().last_io->count, c.received);
    }
}

TEST(TracePort, WithoutSlicingTheReadPassesThroughAsAsked) {
    TimedLine line({0ms});
    TracePort traced(line, {}, [&line] { return line.now; });
    std::uint8_t buffer[4];
    std::uint32_t received = 0;
    // The line refuses anything but one-byte reads: a 4-byte read reached it.
    EXPECT_FALSE(traced.read(test::RecordingPort::fake_handle(), buffer, 4, received, {50, 50, 100, 0, 0}));
    EXPECT_EQ(line.calls, 1u);
}

}  // namespace
}  // namespace nemlo::cli
