// The simulated sensor served on a real pseudo-terminal, reached through the
// slave path with plain POSIX calls.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "protocol/sensor_codec.h"
#include "pty_client.h"
#include "sensor_server.h"

namespace nemlo::sim {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::bytes_of;
using test::PtyClient;

constexpr HelloBytes kRecord = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
const Bytes kRecordReply = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
                            0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x80};
constexpr auto kWait = 3000ms;  // generous: only reached when something is broken

SensorConfig fixed_value_config(std::uint16_t value) {
    SensorConfig config;
    config.hello = kRecord;
    config.waveform.shape = Waveform::Shape::kFixed;
    config.waveform.offset = value;
    return config;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(SensorServer, AnswersOverThePtyAndLogsEveryFrame) {
    SensorServer server(fixed_value_config(0xBEEF));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());

    const Bytes measure = bytes_of(codec::measure_request(1));
    const Bytes write = bytes_of(codec::parameter_write_request(1, 0x30, 0x5C));
    const Bytes read = bytes_of(codec::parameter_read_request(1, 0x30));
    ASSERT_TRUE(host.write_all(measure));
    EXPECT_EQ(host.read_bytes(4, kWait), (Bytes{0x8F, 0x8E, 0x8E, 0x8B}));
    ASSERT_TRUE(host.write_all(cat({write, read})));
    EXPECT_EQ(host.read_bytes(2, kWait), (Bytes{0x8C, 0x85}));
    EXPECT_EQ(server.model().parameter(0x30), 0x5C);

    const WireLog log = server.wire_log();
    EXPECT_EQ(log.received, cat({measure, write, read}));
    ASSERT_EQ(log.frames.size(), 3u);
    EXPECT_EQ(log.frames[0].offset, 0u);
    EXPECT_EQ(log.frames[1].offset, 2u);
    EXPECT_EQ(log.frames[1].bytes, write);
    EXPECT_TRUE(log.frames[1].reply.empty());
    EXPECT_EQ(log.frames[2].offset, 8u);
    EXPECT_TRUE(log.frames[2].addressed);
    EXPECT_EQ(log.sent, (Bytes{0x8F, 0x8E, 0x8E, 0x8B, 0x8C, 0x85}));
    EXPECT_TRUE(log.only_whole_frames());
}

TEST(SensorServer, WireLogShowsInterleavedRequests) {
    SensorServer server(fixed_value_config(1));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    // Half a parameter read, then a whole hello: what two unsynchronised
    // writers would produce.
    ASSERT_TRUE(host.write_all(Bytes{0x01, codec::kCmdParameterRead, 0x01, codec::kCmdHello}));
    EXPECT_EQ(host.read_bytes(16, kWait), kRecordReply);
    const WireLog log = server.wire_log();
    ASSERT_EQ(log.frames.size(), 1u);
    EXPECT_EQ(log.frames[0].offset, 2u);
    EXPECT_FALSE(log.only_whole_frames());
}

TEST(SensorServer, HangsUpAfterTheGivenNumberOfBytesReceived) {
    SensorServer server(fixed_value_config(1));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    server.hang_up_after_received(2);
    ASSERT_TRUE(host.write_all(cat({bytes_of(codec::hello_request(1)), bytes_of(codec::hello_request(1))})));
    EXPECT_TRUE(host.read_bytes(1, kWait).empty());
    EXPECT_TRUE(host.hung_up());
    EXPECT_TRUE(server.hung_up());
    const WireLog log = server.wire_log();
    EXPECT_EQ(log.received, bytes_of(codec::hello_request(1)));  // the second hello was never seen
    EXPECT_TRUE(log.sent.empty());
    server.stop();
}

TEST(SensorServer, HangsUpMidReplyAndOnDemand) {
    {
        SensorServer server(fixed_value_config(1));
        PtyClient host(server.path());
        ASSERT_TRUE(host.is_open());
        server.hang_up_after_sent(5);
        ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(1))));
        EXPECT_EQ(host.read_bytes(16, kWait), Bytes(kRecordReply.begin(), kRecordReply.begin() + 5));
        EXPECT_TRUE(host.hung_up());
    }
    {
        SensorServer server(fixed_value_config(1));
        PtyClient host(server.path());
        ASSERT_TRUE(host.is_open());
        server.hang_up();
        EXPECT_TRUE(server.hung_up());
        EXPECT_TRUE(host.read_bytes(1, kWait).empty());
        EXPECT_TRUE(host.hung_up());
    }
}

TEST(SensorServer, TruncatesOnlyTheNextReply) {
    SensorServer server(fixed_value_config(1));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    server.truncate_next_reply(5);
    ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(1))));
    EXPECT_EQ(host.drain(200ms), Bytes(kRecordReply.begin(), kRecordReply.begin() + 5));
    ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(1))));
    EXPECT_EQ(host.read_bytes(16, kWait), kRecordReply);
}

TEST(SensorServer, SilentSensorActsButSendsNothing) {
    SensorServer server(fixed_value_config(1));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    server.set_silent(true);
    ASSERT_TRUE(host.write_all(cat({bytes_of(codec::parameter_write_request(1, 7, 0x42)),
                                    bytes_of(codec::parameter_read_request(1, 7))})));
    ASSERT_TRUE(server.wait_for_frames(2, kWait));
    EXPECT_TRUE(host.drain(200ms).empty());
    EXPECT_EQ(server.model().parameter(7), 0x42);
    EXPECT_EQ(server.wire_log().frames[1].reply, (Bytes{0x82, 0x84}));  // what it would have said

    server.set_silent(false);
    ASSERT_TRUE(host.write_all(bytes_of(codec::parameter_read_request(1, 7))));
    EXPECT_EQ(host.read_bytes(2, kWait), (Bytes{0x82, 0x84}));
}

TEST(SensorServer, GarbageRepliesDecodeWrongInEveryByte) {
    SensorServer server(fixed_value_config(1));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    server.set_garbage(true);
    ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(1))));
    const Bytes reply = host.read_bytes(16, kWait);
    ASSERT_EQ(reply.size(), 16u);
    for (std::size_t i = 0; i < reply.size(); ++i) {
        EXPECT_NE(reply[i] & 0x0F, kRecordReply[i] & 0x0F) << "byte " << i;
    }
}

TEST(SensorServer, ReplyFilterSeesTheRequestAndReplacesTheReply) {
    SensorServer server(fixed_value_config(1));
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    server.set_reply_filter([](const LoggedFrame* request, Bytes bytes) {
        if (request != nullptr && request->bytes[1] == codec::kCmdLockResult) return Bytes{0x80};
        return bytes;
    });
    ASSERT_TRUE(host.write_all(
        cat({bytes_of(codec::lock_result_request(1)), bytes_of(codec::measure_request(1))})));
    EXPECT_EQ(host.read_bytes(5, kWait), (Bytes{0x80, 0x81, 0x80, 0x80, 0x80}));
}

TEST(SensorServer, StreamsUntilStopped) {
    SensorConfig config = fixed_value_config(0x7777);
    config.stream_interval = 20ms;
    SensorServer server(config);
    server.model().queue_values({1, 2, 3});
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());

    ASSERT_TRUE(host.write_all(bytes_of(codec::start_stream_request(1))));
    const Bytes results = host.read_bytes(16, kWait);
    ASSERT_EQ(results.size(), 16u);
    EXPECT_EQ(codec::decode_value(results.data()), 1);
    EXPECT_EQ(codec::decode_value(results.data() + 4), 2);
    EXPECT_EQ(codec::decode_value(results.data() + 8), 3);
    EXPECT_EQ(codec::decode_value(results.data() + 12), 0x7777);

    ASSERT_TRUE(host.write_all(bytes_of(codec::stop_stream_request(1))));
    ASSERT_TRUE(server.wait_for_frames(2, kWait));
    const Bytes tail = host.drain(60ms);
    EXPECT_EQ(tail.size() % 4, 0u);
    EXPECT_TRUE(host.read_bytes(4, 200ms).empty());  // ten intervals, not one result
}

TEST(SensorServer, EmulatedWireTimeAndLatencyDelayTheReply) {
    // 18 bytes at 1200 baud, 11 bits each: 165 ms on the wire.
    {
        ServerOptions options;
        options.baud = 1200;
        SensorServer server(fixed_value_config(1), options);
        PtyClient host(server.path());
        ASSERT_TRUE(host.is_open());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(1))));
        EXPECT_EQ(host.read_bytes(16, kWait), kRecordReply);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 140ms);
        EXPECT_LT(took, 3s);
    }
    {
        ServerOptions options;
        options.reply_latency = 150ms;
        SensorServer server(fixed_value_config(1), options);
        PtyClient host(server.path());
        ASSERT_TRUE(host.is_open());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(host.write_all(bytes_of(codec::measure_request(1))));
        EXPECT_EQ(host.read_bytes(4, kWait).size(), 4u);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 120ms);
        EXPECT_LT(took, 3s);
    }
}

TEST(SensorServer, FrameTimeoutAbandonsAHalfFrameAfterAnIdleLine) {
    ServerOptions options;
    options.frame_timeout = 30ms;
    SensorServer server(fixed_value_config(1), options);
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    ASSERT_TRUE(host.write_all(Bytes{0x01, codec::kCmdParameterRead}));
    std::this_thread::sleep_for(300ms);
    // Joined to the half frame these would finish a parameter read (2 reply
    // bytes); after the time-out they are a lock result for address 0x8A.
    ASSERT_TRUE(host.write_all(Bytes{0x8A, 0x85}));
    ASSERT_TRUE(host.write_all(bytes_of(codec::hello_request(1))));
    EXPECT_EQ(host.read_bytes(16, kWait), kRecordReply);
    EXPECT_EQ(server.model().counters().discarded, 2u);
}

// A result every millisecond on a line that takes 147 ms for one: the
// results go out whole and back to back, one at a time, so after the stop
// only the rest of the one in flight still comes.
TEST(SensorServer, StreamsBackToBackWithOneResultInFlightWhenTheLineCannotKeepUp) {
    ServerOptions options;
    options.baud = 300;
    SensorConfig config = fixed_value_config(0x0102);
    config.stream_interval = 1ms;
    SensorServer server(config, options);
    PtyClient host(server.path());
    ASSERT_TRUE(host.is_open());
    ASSERT_TRUE(host.write_all(bytes_of(codec::start_stream_request(1))));
    const Bytes results = host.read_bytes(8, kWait);
    EXPECT_EQ(results, (Bytes{0x82, 0x80, 0x81, 0x80, 0x82, 0x80, 0x81, 0x80}));  // whole results only
    ASSERT_TRUE(host.write_all(bytes_of(codec::stop_stream_request(1))));
    for (const auto until = std::chrono::steady_clock::now() + kWait;
         server.model().streaming() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(server.model().streaming());
    // Whatever is still coming is at most one result: everything sent after
    // the stop was taken in fits in one.
    const std::size_t sent_at_stop = server.wire_log().sent.size();
    ASSERT_TRUE(server.wait_for_sent((sent_at_stop + 3) / 4 * 4, kWait));
    std::this_thread::sleep_for(400ms);  // more than two results' line time: nothing else comes
    const std::size_t sent_after = server.wire_log().sent.size();
    EXPECT_LE(sent_after - sent_at_stop, 4u);
    EXPECT_EQ(sent_after % 4, 0u);
    EXPECT_EQ(server.dropped_stream_results(), 0u);
}

TEST(SensorServer, IdlesWithoutSpinningAndStopsPromptly) {
    SensorServer server(fixed_value_config(1));
    // Nobody has opened the slave: a poll on a hung-up master would spin here.
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.15);

    {
        PtyClient host(server.path());
        ASSERT_TRUE(host.is_open());
        ASSERT_TRUE(host.write_all(bytes_of(codec::start_stream_request(1))));
        ASSERT_TRUE(server.wait_for_sent(4, kWait));
    }  // the host closed the port mid-stream
    const auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace nemlo::sim
