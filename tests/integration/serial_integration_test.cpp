// The serial family through the shared library's C ABI against simulated
// sensors on pseudo-terminals: real termios, real time-outs, real purges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Nemlo.h"
#include "sensor_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nemlo::sim::SensorConfig;
using nemlo::sim::SensorServer;

// An open port on a simulated sensor, closed again at the end of the test.
class Connection {
public:
    explicit Connection(SensorServer& sensor, std::uint32_t baud = 115200) {
        EXPECT_EQ(Nemlo_OpenPort(sensor.path().c_str(), baud, &handle_), 1) << sensor.path();
    }
    ~Connection() {
        if (handle_ != nullptr) Nemlo_ClosePort(handle_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    DeviceHandle get() const { return handle_; }

private:
    DeviceHandle handle_ = nullptr;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reply sizes on the wire: every data byte as two nibble bytes.
constexpr std::size_t kHelloReplyLength = 16;
constexpr std::size_t kMeasureReplyLength = 4;

TEST(SerialIntegration, HelloAndMeasure) {
    SensorConfig config;
    config.address = 0x85;
    config.hello = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
    SensorServer sensor(config);
    Connection port(sensor);

    HelloRecord record{};
    ASSERT_EQ(Nemlo_HelloCmd(port.get(), 0x85, &record), 1);
    EXPECT_EQ(record.byte0, 0x21);
    EXPECT_EQ(record.byte1, 0x43);
    EXPECT_EQ(record.word0, 0x8765);
    EXPECT_EQ(record.word1, 0xCBA9);
    EXPECT_EQ(record.word2, 0x0FED);

    sensor.model().queue_values({0x4321, 0xFFFF, 0});
    for (int expected : {0x4321, 0xFFFF, 0}) {
        std::uint16_t value = 0x5555;
        ASSERT_EQ(Nemlo_Measure(port.get(), 0x85, &value), 1);
        EXPECT_EQ(value, expected);
    }
    // Exactly these frames reached the sensor, byte for byte.
    const auto log = sensor.wire_log();
    EXPECT_TRUE(log.only_whole_frames());
    const std::vector<std::uint8_t> wire = {0x85, 0x81, 0x85, 0x86, 0x85, 0x86, 0x85, 0x86};
    EXPECT_EQ(log.received, wire);
}

TEST(SerialIntegration, LockResultLatchesTheNextMeasurement) {
    SensorServer sensor;
    Connection port(sensor);
    sensor.model().queue_values({111, 222});
    ASSERT_EQ(Nemlo_LockResult(port.get(), 0x181), 1);  // sent as 0x01
    ASSERT_TRUE(sensor.wait_for_frames(1, 1s));
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_Measure(port.get(), 1, &value), 1);
    EXPECT_EQ(value, 111);
    EXPECT_EQ(sensor.wire_log().received, (std::vector<std::uint8_t>{0x01, 0x85, 0x01, 0x86}));
}

TEST(SerialIntegration, StreamStartedReadAndStopped) {
    SensorConfig config;
    config.stream_interval = 5ms;
    config.waveform.shape = nemlo::sim::Waveform::Shape::kSawtooth;
    config.waveform.offset = 100;
    config.waveform.step = 1;
    config.waveform.period = 1000;
    SensorServer sensor(config);
    Connection port(sensor);

    ASSERT_EQ(Nemlo_StartStream(port.get(), 1), 1);
    std::vector<std::uint16_t> values;
    for (int i = 0; i < 20; ++i) {
        std::uint16_t v = 0;
        ASSERT_EQ(Nemlo_GetStreamMeasure(port.get(), &v), 1) << i;
        values.push_back(v);
    }
    ASSERT_EQ(Nemlo_StopStream(port.get(), 1), 1);
    // Consecutive results of the sawtooth, none lost, none out of step.
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 100 + i) << i;
    ASSERT_TRUE(sensor.wait_for_frames(2, 1s));
    EXPECT_FALSE(sensor.model().streaming());

    // With the stream stopped and the last results purged by the next
    // exchange, a stream read finds nothing and gives up. Every result the
    // sensor sent before it stopped is in the port's buffers already (a
    // pseudo-terminal's write hands its bytes straight to the other side),
    // and the purge empties them.
    HelloRecord record{};
    ASSERT_EQ(Nemlo_HelloCmd(port.get(), 1, &record), 1);
    std::uint16_t v = 0xABCD;
    EXPECT_EQ(Nemlo_GetStreamMeasure(port.get(), &v), 0);
    EXPECT_EQ(v, 0xABCD);
}

TEST(SerialIntegration, ParameterRunsCodesAndFlash) {
    SensorServer sensor;
    Connection port(sensor);

    const std::uint8_t run[] = {0xDE, 0xAD, 0xBE};
    ASSERT_EQ(Nemlo_WriteCustomParameter(port.get(), 1, 0xFE, 3, run), 1);
    EXPECT_EQ(sensor.model().parameter(0xFE), 0xDE);
    EXPECT_EQ(sensor.model().parameter(0xFF), 0xAD);
    EXPECT_EQ(sensor.model().parameter(0x00), 0xBE);

    std::uint8_t back[4] = {0, 0, 0, 0x77};
    ASSERT_EQ(Nemlo_ReadCustomParameter(port.get(), 1, 0xFE, 3, back), 1);
    EXPECT_EQ(std::memcmp(back, run, 3), 0);
    EXPECT_EQ(back[3], 0x77);

    ASSERT_EQ(Nemlo_WriteParameter(port.get(), 1, NEMLO_PARAMETER_CODE(0x10, 4), 0x12345678), 1);
    std::int32_t value = -1;
    ASSERT_EQ(Nemlo_ReadParameter(port.get(), 1, NEMLO_PARAMETER_CODE(0x11, 2), &value), 1);
    EXPECT_EQ(value, 0x3456);

    // Save, spoil the cells, restore: the saved cells come back.
    ASSERT_EQ(Nemlo_FlushToFlash(port.get(), 1), 1);
    EXPECT_EQ(sensor.model().flash()[0x10], 0x78);
    ASSERT_EQ(Nemlo_WriteParameter(port.get(), 1, NEMLO_PARAMETER_CODE(0x10, 1), 0), 1);
    ASSERT_EQ(Nemlo_RestoreFromFlash(port.get(), 1), 1);
    EXPECT_EQ(sensor.model().parameter(0x10), 0x78);
}

TEST(SerialIntegration, RawCommandPassesBytesThrough) {
    SensorServer sensor;
    Connection port(sensor);
    const std::uint8_t hello[] = {0x01, 0x81};
    std::uint8_t reply[32] = {};
    std::uint32_t length = 32;
    ASSERT_EQ(Nemlo_CustomCmd(port.get(), hello, 2, reply, &length), 1);
    // The whole hello reply arrived; the read ended 50 ms after its last byte.
    EXPECT_EQ(length, 16u);
    const auto d = nemlo::sim::kDefaultHello;
    EXPECT_EQ(reply[0], 0x80 | (d[0] & 0x0F));
    EXPECT_EQ(reply[1], 0x80 | (d[0] >> 4));
}

// A reply with four stray bytes after it leaves them in the receive buffer:
// every purging operation drops them, the raw command reads them first.
TEST(SerialIntegration, StaleBytesDroppedByPurgingOperationsKeptByTheRawCommand) {
    SensorServer sensor;
    Connection port(sensor);
    const std::vector<std::uint8_t> stale = {0x8F, 0x8E, 0x8D, 0x8C};
    sensor.set_reply_filter([stale](const nemlo::sim::LoggedFrame* request, std::vector<std::uint8_t> bytes) {
        if (request != nullptr && request->bytes.size() == 2 && request->bytes[1] == 0x81)
            bytes.insert(bytes.end(), stale.begin(), stale.end());
        return bytes;
    });
    HelloRecord record{};
    ASSERT_EQ(Nemlo_HelloCmd(port.get(), 1, &record), 1);
    // The stray bytes are in the port's buffer once the sensor has sent them.
    ASSERT_TRUE(sensor.wait_for_sent(kHelloReplyLength + stale.size(), 2s));
    sensor.model().queue_values({0x0042});
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_Measure(port.get(), 1, &value), 1);
    EXPECT_EQ(value, 0x0042);

    ASSERT_EQ(Nemlo_HelloCmd(port.get(), 1, &record), 1);
    ASSERT_TRUE(sensor.wait_for_sent(2 * (kHelloReplyLength + stale.size()) + kMeasureReplyLength, 2s));
    const std::uint8_t nothing[1] = {0};
    std::uint8_t reply[8] = {};
    std::uint32_t length = 8;
    ASSERT_EQ(Nemlo_CustomCmd(port.get(), nothing, 0, reply, &length), 1);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 4), stale);
}

TEST(SerialIntegration, SilentSensorTimesOutAndLeavesTheDestination) {
    SensorServer sensor;
    sensor.set_silent(true);
    Connection port(sensor);
    std::uint16_t value = 0x1111;
    const auto start = Clock::now();
    EXPECT_EQ(Nemlo_Measure(port.get(), 1, &value), 0);
    const double took = ms_since(start);
    EXPECT_EQ(value, 0x1111);
    // 20 ms of pacing, 10 ms pause, a 300 ms read: loose bounds.
    EXPECT_GE(took, 300.0);
    EXPECT_LT(took, 2000.0);
    // The request did reach the sensor.
    EXPECT_EQ(sensor.wire_log().received, (std::vector<std::uint8_t>{0x01, 0x86}));
}

TEST(SerialIntegration, TwoThreadsOnTwoSensorsTakeTurnsOnTheWire) {
    SensorServer a, b;
    Connection pa(a), pb(b);
    constexpr int kRounds = 15;
    auto work = [](DeviceHandle h, int* failures) {
        for (int i = 0; i < kRounds; ++i) {
            std::uint16_t v = 0;
            if (Nemlo_Measure(h, 1, &v) != 1) ++*failures;
        }
    };
    int fa = 0, fb = 0;
    std::thread ta(work, pa.get(), &fa), tb(work, pb.get(), &fb);
    ta.join();
    tb.join();
    EXPECT_EQ(fa, 0);
    EXPECT_EQ(fb, 0);
    const auto la = a.wire_log(), lb = b.wire_log();
    EXPECT_TRUE(la.only_whole_frames());
    EXPECT_TRUE(lb.only_whole_frames());
    ASSERT_EQ(la.frames.size(), static_cast<std::size_t>(kRounds));
    ASSERT_EQ(lb.frames.size(), static_cast<std::size_t>(kRounds));
    // A measure exchange holds the lock from its first request byte to its
    // reply: 10 ms after the last request byte at the very least. So no
    // frame on one sensor completes while the other sensor's exchange runs:
    // between any two completions on different sensors lies at least one
    // request byte's pacing.
    for (const auto& fa_frame : la.frames)
        for (const auto& fb_frame : lb.frames) {
            const auto gap = fa_frame.seen > fb_frame.seen ? fa_frame.seen - fb_frame.seen : fb_frame.seen - fa_frame.seen;
            EXPECT_GE(gap, 5ms);
        }
}

TEST(SerialIntegration, AllOnesHandleReturnsAtOnceWhileAnotherThreadHoldsTheLock) {
    SensorServer sensor;
    sensor.set_silent(true);
    Connection port(sensor);
    std::atomic<bool> done{false};
    std::thread holder([&] {
        HelloRecord r;
        Nemlo_HelloCmd(port.get(), 1, &r);  // holds the lock for about 920 ms
        done = true;
    });
    // The request has reached the sensor: the holder is inside its exchange.
    EXPECT_TRUE(sensor.wait_for_frames(1, 2s));
    std::uint16_t value = 9;
    const auto start = Clock::now();
    EXPECT_EQ(Nemlo_Measure(NEMLO_INVALID_HANDLE, 1, &value), 0);
    EXPECT_EQ(Nemlo_GetStreamMeasure(NEMLO_INVALID_HANDLE, &value), 0);
    EXPECT_EQ(Nemlo_ReadCustomParameter(NEMLO_INVALID_HANDLE, 1, 0, 1, nullptr), 0);
    const bool holder_still_inside = !done;
    const double took = ms_since(start);
    holder.join();
    EXPECT_TRUE(holder_still_inside) << "the exchange ended before the refused calls returned (" << took << " ms)";
    EXPECT_EQ(value, 9);
}

TEST(SerialIntegration, SensorHangingUpMidExchange) {
    SensorServer sensor, other;
    Connection port(sensor), other_port(other);
    sensor.hang_up_after_sent(6);  // part way through the hello reply
    HelloRecord record{};
    std::memset(&record, 0x3C, sizeof record);
    const auto start = Clock::now();
    EXPECT_EQ(Nemlo_HelloCmd(port.get(), 1, &record), 0);
    EXPECT_LT(ms_since(start), 3000.0);  // within its time-out, loosely
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof record, [](std::uint8_t b) { return b == 0x3C; }));

    // The lock is free: another sensor answers at once.
    std::uint16_t value = 0;
    EXPECT_EQ(Nemlo_Measure(other_port.get(), 1, &value), 1);
    // Later calls on the hung-up port fail cleanly, and it still closes.
    EXPECT_EQ(Nemlo_Measure(port.get(), 1, &value), 0);
    EXPECT_EQ(Nemlo_StartStream(port.get(), 1), 0);
    std::int32_t p = 5;
    EXPECT_EQ(Nemlo_ReadParameter(port.get(), 1, 0x0100, &p), 0);
    EXPECT_EQ(p, 0);
}

TEST(SerialIntegration, HandleZeroFailsEveryExchange) {
    std::uint16_t value = 3;
    HelloRecord record{};
    const std::uint8_t req[] = {0x01, 0x81};
    std::uint32_t length = 4;
    std::uint8_t reply[4];
    EXPECT_EQ(Nemlo_Measure(nullptr, 1, &value), 0);
    EXPECT_EQ(Nemlo_HelloCmd(nullptr, 1, &record), 0);
    EXPECT_EQ(Nemlo_LockResult(nullptr, 1), 0);
    EXPECT_EQ(Nemlo_StartStream(nullptr, 1), 0);
    EXPECT_EQ(Nemlo_GetStreamMeasure(nullptr, &value), 0);
    EXPECT_EQ(Nemlo_FlushToFlash(nullptr, 1), 0);
    EXPECT_EQ(Nemlo_CustomCmd(nullptr, req, 2, reply, &length), 0);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Nemlo_ClosePort(nullptr), 0);
    EXPECT_EQ(Nemlo_ClosePort(NEMLO_INVALID_HANDLE), 0);
}

TEST(SerialIntegration, ClosedPortReopensAndAnotherProcessIsShutOut) {
    SensorServer sensor;
    DeviceHandle first = nullptr, second = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(sensor.path().c_str(), 9600, &first), 1);
    EXPECT_EQ(Nemlo_OpenPort(sensor.path().c_str(), 9600, &second), 0);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Nemlo_ClosePort(first), 1);
    ASSERT_EQ(Nemlo_OpenPort(sensor.path().c_str(), 9600, &second), 1);
    HelloRecord record{};
    EXPECT_EQ(Nemlo_HelloCmd(second, 1, &record), 1);
    EXPECT_EQ(Nemlo_ClosePort(second), 1);
}

}  // namespace
