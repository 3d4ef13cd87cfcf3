// The USB family's operations against a simulated sensor behind the D2XX
// double: what reaches the vendor's calls, what reaches the sensor, and
// what the caller gets back.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/lock_probe.h"
#include "support/trace.h"
#include "usb_fixture.h"

namespace nemlo::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

HelloRecord default_hello() {
    HelloRecord r;
    static_assert(sizeof r == sim::kDefaultHello.size());
    std::memcpy(&r, sim::kDefaultHello.data(), sizeof r);
    return r;
}

bool same(const HelloRecord& a, const HelloRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::uint32_t> read_counts(const std::vector<FtDoubleCall>& reads) {
    std::vector<std::uint32_t> counts;
    for (const FtDoubleCall& r : reads) counts.push_back(r.count);
    return counts;
}

using UsbOperations = UsbFixture;

// ---- Framing -----------------------------------------------------------

TEST_F(UsbOperations, EveryFrameIsPurgedFirstAndSentByteByByteWithoutPacing) {
    const Handle h = open_bridge();
    const std::uint8_t data[] = {0xA1, 0xB2, 0xC3};
    ASSERT_EQ(usb::write_custom_parameter(port(), h, 1, 0x10, 3, data), 1);
    HelloRecord record{};
    ASSERT_EQ(usb::hello(port(), h, 1, &record), 1);
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port(), h, 1, &value), 1);
    ASSERT_EQ(usb::lock_result(port(), h, 0x81), 1);
    ASSERT_TRUE(server_->wait_for_frames(6, 2s));

    const std::vector<WrittenFrame> written = frames();
    const sim::WireLog log = server_->wire_log();
    ASSERT_EQ(written.size(), log.frames.size());
    std::uint64_t span_ns = 0;
    std::size_t gaps = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(written[i].after_purge);
        EXPECT_TRUE(written[i].one_byte_per_call);
        EXPECT_EQ(written[i].bytes, log.frames[i].bytes);
        span_ns += written[i].last_end_ns - written[i].first_start_ns;
        gaps += written[i].bytes.size() - 1;
    }
    // The parameter run goes last byte first.
    EXPECT_EQ(written[0].bytes, (Bytes{0x01, 0x83, 0x82, 0x81, 0x83, 0x8C}));
    // Lock result masks the address to 7 bits.
    EXPECT_EQ(written[5].bytes, (Bytes{0x01, 0x85}));
    EXPECT_TRUE(log.only_whole_frames());
    // The serial link's pacing would put at least 10 ms between bytes of a
    // frame; here there is none (a loose bound, the machine is shared).
    EXPECT_LT(span_ns, gaps * 5'000'000u);
    for (const FtDoubleCall& p : calls_of("FT_W32_PurgeComm")) EXPECT_EQ(p.purge_flags, 3u);
}

TEST_F(UsbOperations, EveryReadFollowsAPause) {
    const Handle h = open_bridge();
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port(), h, 1, &value), 1);
    std::uint8_t cells[2];
    ASSERT_EQ(usb::read_custom_parameter(port(), h, 1, 0, 2, cells), 1);

    const std::vector<FtDoubleCall> c = calls();
    std::size_t reads = 0;
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (std::strcmp(c[i].function, "FT_W32_ReadFile") != 0) continue;
        ++reads;
        // Sleeps never end early, so these lower bounds hold on any machine:
        // 1 ms before every read, 10 ms more after the measure request.
        const std::uint64_t pause = c[i].start_ns - c[i - 1].end_ns;
        EXPECT_GE(pause, reads == 1 ? 11'000'000u : 1'000'000u) << "read " << reads;
    }
    EXPECT_EQ(reads, 3u);
}

// ---- Hello and measure, with their one retry ---------------------------

struct Exchange {
    const char* name;
    std::uint32_t reply_length;
    Bytes request;
    // Runs the operation; `out` receives the caller's buffer afterwards.
    std::function<std::int32_t(Port&, Handle, Bytes& out)> run;
    Bytes expected;  // the buffer after success
    Bytes untouched; // the buffer as it was before
};

void PrintTo(const Exchange& x, std::ostream* os) { *os << x.name; }

Exchange hello_exchange() {
    return {"Hello", 16, {0x01, 0x81},
            [](Port& p, Handle h, Bytes& out) {
                HelloRecord r;
                std::memset(&r, 0xEE, sizeof r);
                const std::int32_t rc = usb::hello(p, h, 1, &r);
                out.assign(reinterpret_cast<const std::uint8_t*>(&r), reinterpret_cast<const std::uint8_t*>(&r) + sizeof r);
                return rc;
            },
            Bytes(sim::kDefaultHello.begin(), sim::kDefaultHello.end()), Bytes(8, 0xEE)};
}

Exchange measure_exchange() {
    return {"Measure", 4, {0x01, 0x86},
            [](Port& p, Handle h, Bytes& out) {
                std::uint16_t v = 0xEEEE;
                const std::int32_t rc = usb::measure(p, h, 1, &v);
                out = {static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
                return rc;
            },
            {0x34, 0x12}, {0xEE, 0xEE}};
}

class UsbRetry : public UsbFixture, public ::testing::WithParamInterface<Exchange> {
protected:
    void SetUp() override {
        UsbFixture::SetUp();
        server_->model().set_fixed_value(0x1234);
        h_ = open_bridge();
    }
    Bytes requests(unsigned n) const {
        Bytes all;
        for (unsigned i = 0; i < n; ++i) all.insert(all.end(), GetParam().request.begin(), GetParam().request.end());
        return all;
    }
    Handle h_ = nullptr;
};

TEST_P(UsbRetry, CompleteFirstReplyNeedsNoRetry) {
    const Exchange& x = GetParam();
    Bytes out;
    EXPECT_EQ(x.run(port(), h_, out), 1);
    EXPECT_EQ(out, x.expected);
    EXPECT_EQ(read_counts(calls_of("FT_W32_ReadFile")), (std::vector<std::uint32_t>{x.reply_length}));
    EXPECT_EQ(server_->wire_log().received, requests(1));
}

TEST_P(UsbRetry, ShortFirstReplyIsAskedForAgain) {
    const Exchange& x = GetParam();
    server_->truncate_next_reply(3);
    Bytes out;
    EXPECT_EQ(x.run(port(), h_, out), 1);
    EXPECT_EQ(out, x.expected);
    // Two whole requests on the wire, the second after its own purge.
    ASSERT_TRUE(server_->wait_for_frames(2, 2s));
    EXPECT_EQ(server_->wire_log().received, requests(2));
    const std::vector<WrittenFrame> written = frames();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[1].after_purge);
    EXPECT_EQ(read_counts(calls_of("FT_W32_ReadFile")), (std::vector<std::uint32_t>{3, x.reply_length}));
}

TEST_P(UsbRetry, LostReplyIsAskedForAgain) {
    const Exchange& x = GetParam();
    // The first reply arrives in full but the driver reports one byte.
    ASSERT_EQ(ftdouble_report_short("FT_W32_ReadFile", next_nth("FT_W32_ReadFile"), 1), 1);
    Bytes out;
    EXPECT_EQ(x.run(port(), h_, out), 1);
    EXPECT_EQ(out, x.expected);
    EXPECT_EQ(server_->wire_log().received, requests(2));
}

TEST_P(UsbRetry, RetryRequestMayFailWhileTheLateReplyStillComes) {
    const Exchange& x = GetParam();
    // The first read gives up before the reply is there; the retry's
    // request fails at its first byte; the reply, still queued, arrives
    // for the second read.
    ASSERT_EQ(ftdouble_stop_short("FT_W32_ReadFile", next_nth("FT_W32_ReadFile"), 0), 1);
    ASSERT_EQ(ftdouble_fail_call("FT_W32_WriteFile", next_nth("FT_W32_WriteFile") + 2), 1);
    Bytes out;
    EXPECT_EQ(x.run(port(), h_, out), 1);
    EXPECT_EQ(out, x.expected);
    EXPECT_EQ(server_->wire_log().received, requests(1));
    const std::vector<FtDoubleCall> writes = calls_of("FT_W32_WriteFile");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].result, 0);
    EXPECT_EQ(read_counts(calls_of("FT_W32_ReadFile")), (std::vector<std::uint32_t>{0, x.reply_length}));
}

TEST_P(UsbRetry, TwoShortRepliesFailAndLeaveTheBufferAlone) {
    const Exchange& x = GetParam();
    ASSERT_EQ(ftdouble_stop_short("FT_W32_ReadFile", next_nth("FT_W32_ReadFile"), 1), 1);
    ASSERT_EQ(ftdouble_stop_short("FT_W32_ReadFile", next_nth("FT_W32_ReadFile") + 1, 1), 1);
    Bytes out;
    EXPECT_EQ(x.run(port(), h_, out), 0);
    EXPECT_EQ(out, x.untouched);
    EXPECT_EQ(read_counts(calls_of("FT_W32_ReadFile")), (std::vector<std::uint32_t>{1, 1}));
}

TEST_P(UsbRetry, FailedFirstRequestIsNotRetried) {
    const Exchange& x = GetParam();
    ASSERT_EQ(ftdouble_fail_call("FT_W32_WriteFile", next_nth("FT_W32_WriteFile") + 1), 1);
    Bytes out;
    EXPECT_EQ(x.run(port(), h_, out), 0);
    EXPECT_EQ(out, x.untouched);
    EXPECT_TRUE(calls_of("FT_W32_ReadFile").empty());
    EXPECT_EQ(calls_of("FT_W32_WriteFile").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(HelloAndMeasure, UsbRetry, ::testing::Values(hello_exchange(), measure_exchange()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbOperations, RetriedMeasureReturnsTheSecondReply) {
    const Handle h = open_bridge();
    server_->model().queue_values({0x1111, 0x2222});
    server_->truncate_next_reply(2);
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port(), h, 1, &value), 1);
    EXPECT_EQ(value, 0x2222);
}

// ---- Handles -----------------------------------------------------------

struct HandleOp {
    const char* name;
    std::function<std::int32_t(Port&, Handle)> run;
};

const std::vector<HandleOp>& handle_ops() {
    static const std::vector<HandleOp> ops = {
        {"close_port", [](Port& p, Handle h) { return usb::close_port(p, h); }},
        {"hello", [](Port& p, Handle h) { HelloRecord r; return usb::hello(p, h, 1, &r); }},
        {"measure", [](Port& p, Handle h) { std::uint16_t v; return usb::measure(p, h, 1, &v); }},
        {"lock_result", [](Port& p, Handle h) { return usb::lock_result(p, h, 1); }},
        {"start_stream", [](Port& p, Handle h) { return usb::start_stream(p, h, 1); }},
        {"stop_stream", [](Port& p, Handle h) { return usb::stop_stream(p, h, 1); }},
        {"get_stream_measure", [](Port& p, Handle h) { std::uint16_t v; return usb::get_stream_measure(p, h, &v); }},
        {"read_custom_parameter",
         [](Port& p, Handle h) { std::uint8_t d[2]; return usb::read_custom_parameter(p, h, 1, 0, 2, d); }},
        {"write_custom_parameter",
         [](Port& p, Handle h) { const std::uint8_t d[2] = {1, 2}; return usb::write_custom_parameter(p, h, 1, 0, 2, d); }},
        {"read_parameter",
         [](Port& p, Handle h) { std::int32_t v; return usb::read_parameter(p, h, 1, NEMLO_PARAMETER_CODE(0, 2), &v); }},
        {"write_parameter", [](Port& p, Handle h) { return usb::write_parameter(p, h, 1, NEMLO_PARAMETER_CODE(0, 2), 7); }},
        {"flush_to_flash", [](Port& p, Handle h) { return usb::flush_to_flash(p, h, 1); }},
        {"restore_from_flash", [](Port& p, Handle h) { return usb::restore_from_flash(p, h, 1); }},
    };
    return ops;
}

TEST_F(UsbOperations, HandleZeroIsRefusedBeforeTheLock) {
    for (const Handle bad : {Handle{nullptr}, invalid_handle()}) {
        for (const HandleOp& op : handle_ops()) {
            SCOPED_TRACE(std::string(op.name) + (bad == nullptr ? " with 0" : " with all-ones"));
            // Another thread holds PortLock: an operation that tried to
            // take it would still be waiting when the holder lets go.
            std::optional<PortLockHolder> holder(std::in_place);
            auto result = std::async(std::launch::async, [&] { return op.run(port(), bad); });
            const bool returned = result.wait_for(2s) == std::future_status::ready;
            holder.reset();
            EXPECT_TRUE(returned);
            EXPECT_EQ(result.get(), 0);
        }
    }
    EXPECT_EQ(ftdouble_call_count(), 0u);
    EXPECT_TRUE(port_lock_is_free());
}

TEST_F(UsbOperations, RawCommandHandsHandleZeroToTheVendor) {
    (void)open_bridge();
    const std::uint8_t request[] = {0x01, 0x81};
    std::uint8_t reply[16];
    std::memset(reply, 0xEE, sizeof reply);
    std::uint32_t reply_length = 16;
    EXPECT_EQ(usb::custom_cmd(port(), nullptr, request, 2, reply, &reply_length), 0);
    // Purged, then the first byte refused: the frame stops there.
    Trace t = trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "PurgeComm 3 FAILED");
    EXPECT_EQ(t.back(), "WriteFile 01 FAILED");
    for (const FtDoubleCall& c : calls()) {
        EXPECT_EQ(c.handle, nullptr);
        EXPECT_EQ(c.result, 0);
    }

    // With nothing to send, it is the read that fails.
    mark();
    EXPECT_EQ(usb::custom_cmd(port(), nullptr, request, 0, reply, &reply_length), 0);
    t = trace();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "ReadFile 16 FAILED");
    EXPECT_TRUE(calls_of("FT_W32_WriteFile").empty());
    EXPECT_EQ(reply_length, 16u);
    EXPECT_EQ(reply[0], 0xEE);
    EXPECT_TRUE(server_->wire_log().received.empty());
    EXPECT_TRUE(port_lock_is_free());
}

TEST_F(UsbOperations, ClosedHandleFailsCleanly) {
    const Handle h = open_bridge();
    ASSERT_EQ(usb::close_port(port(), h), 1);
    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(usb::hello(port(), h, 1, &record), 0);
    EXPECT_EQ(record.byte0, 0xEE);
    EXPECT_TRUE(server_->wire_log().received.empty());
}

// ---- The raw command ---------------------------------------------------

TEST_F(UsbOperations, RawCommandRoundTrip) {
    const Handle h = open_bridge();
    const std::uint8_t request[] = {0x01, 0x81};
    std::uint8_t reply[16] = {};
    std::uint32_t reply_length = 16;
    EXPECT_EQ(usb::custom_cmd(port(), h, request, 2, reply, &reply_length), 1);
    EXPECT_EQ(reply_length, 16u);
    EXPECT_EQ(Bytes(reply, reply + 16), server_->wire_log().sent);

    // Without a reply buffer nothing is read.
    mark();
    const std::uint8_t lock[] = {0x01, 0x85};
    EXPECT_EQ(usb::custom_cmd(port(), h, lock, 2, nullptr, &reply_length), 1);
    EXPECT_TRUE(calls_of("FT_W32_ReadFile").empty());
    ASSERT_TRUE(server_->wait_for_frames(2, 2s));
    EXPECT_EQ(server_->wire_log().received, (Bytes{0x01, 0x81, 0x01, 0x85}));
}

TEST_F(UsbOperations, RawCommandShortReplyFailsWithWhatArrived) {
    const Handle h = open_bridge();
    server_->truncate_next_reply(3);
    const std::uint8_t request[] = {0x01, 0x81};
    std::uint8_t reply[12];
    std::memset(reply, 0xEE, sizeof reply);
    std::uint32_t reply_length = 8;
    EXPECT_EQ(usb::custom_cmd(port(), h, request, 2, reply, &reply_length), 0);
    EXPECT_EQ(reply_length, 8u);
    const Bytes sent = server_->wire_log().sent;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Bytes(reply, reply + 3), sent);
    EXPECT_EQ(Bytes(reply + 3, reply + 12), Bytes(9, 0xEE));
    const std::vector<FtDoubleCall> reads = calls_of("FT_W32_ReadFile");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].requested, 8u);
    EXPECT_EQ(reads[0].count, 3u);
}

// ---- Round trips of every operation ------------------------------------

TEST_F(UsbOperations, HelloAndMeasure) {
    const Handle h = open_bridge();
    HelloRecord record{};
    ASSERT_EQ(usb::hello(port(), h, 1, &record), 1);
    EXPECT_TRUE(same(record, default_hello()));
    server_->model().set_fixed_value(0xBEEF);
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port(), h, 1, &value), 1);
    EXPECT_EQ(value, 0xBEEF);
    // Another address: the sensor stays silent, both attempts time out.
    value = 0x5555;
    EXPECT_EQ(usb::measure(port(), h, 2, &value), 0);
    EXPECT_EQ(value, 0x5555);
}

TEST_F(UsbOperations, LockResultLatchesTheNextMeasurement) {
    const Handle h = open_bridge();
    server_->model().queue_values({0xAAAA, 0xBBBB});
    ASSERT_EQ(usb::lock_result(port(), h, 1), 1);
    ASSERT_TRUE(server_->wait_for_frames(1, 2s));
    EXPECT_EQ(server_->model().latched_value(), std::optional<std::uint16_t>(0xAAAA));
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port(), h, 1, &value), 1);
    EXPECT_EQ(value, 0xAAAA);
    ASSERT_EQ(usb::measure(port(), h, 1, &value), 1);
    EXPECT_EQ(value, 0xBBBB);
}

TEST_F(UsbOperations, StreamStartReadStop) {
    const Handle h = open_bridge();
    server_->model().queue_values({0x0101, 0x0202, 0x0303});
    ASSERT_EQ(usb::start_stream(port(), h, 0x81), 1);
    for (const std::uint16_t expected : {std::uint16_t{0x0101}, std::uint16_t{0x0202}, std::uint16_t{0x0303}}) {
        std::uint16_t value = 0;
        ASSERT_EQ(usb::get_stream_measure(port(), h, &value), 1);
        EXPECT_EQ(value, expected);
    }
    ASSERT_EQ(usb::stop_stream(port(), h, 0x81), 1);
    ASSERT_TRUE(server_->wait_for_frames(2, 2s));
    EXPECT_FALSE(server_->model().streaming());
    EXPECT_EQ(server_->wire_log().received, (Bytes{0x01, 0x87, 0x01, 0x88}));
    // Reading a stream result sends nothing.
    for (const WrittenFrame& f : frames()) EXPECT_EQ(f.bytes.size(), 2u);
}

TEST_F(UsbOperations, ParameterRuns) {
    const Handle h = open_bridge();
    const std::uint8_t data[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    ASSERT_EQ(usb::write_custom_parameter(port(), h, 1, 0xFE, 5, data), 1);
    ASSERT_TRUE(server_->wait_for_frames(5, 2s));
    // The run wraps from cell 0xFF to cell 0.
    EXPECT_EQ(server_->model().parameter(0xFE), 0x11);
    EXPECT_EQ(server_->model().parameter(0xFF), 0x22);
    EXPECT_EQ(server_->model().parameter(0x00), 0x33);
    EXPECT_EQ(server_->model().parameter(0x02), 0x55);

    std::uint8_t back[5] = {};
    ASSERT_EQ(usb::read_custom_parameter(port(), h, 1, 0xFE, 5, back), 1);
    EXPECT_EQ(Bytes(back, back + 5), Bytes(data, data + 5));

    // A failed byte leaves the caller's buffer as it was.
    std::uint8_t untouched[5] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(ftdouble_fail_call("FT_W32_ReadFile", next_nth("FT_W32_ReadFile") + 2), 1);
    EXPECT_EQ(usb::read_custom_parameter(port(), h, 1, 0xFE, 5, untouched), 0);
    EXPECT_EQ(Bytes(untouched, untouched + 5), Bytes(5, 0xEE));
}

TEST_F(UsbOperations, ParameterCodes) {
    const Handle h = open_bridge();
    server_->model().set_parameter(0x23, 0x99);
    ASSERT_EQ(usb::write_parameter(port(), h, 1, NEMLO_PARAMETER_CODE(0x20, 3), 0x12ABCDEF), 1);
    ASSERT_TRUE(server_->wait_for_frames(3, 2s));
    EXPECT_EQ(server_->model().parameter(0x20), 0xEF);
    EXPECT_EQ(server_->model().parameter(0x21), 0xCD);
    EXPECT_EQ(server_->model().parameter(0x22), 0xAB);
    EXPECT_EQ(server_->model().parameter(0x23), 0x99);

    std::int32_t value = 0;
    ASSERT_EQ(usb::read_parameter(port(), h, 1, NEMLO_PARAMETER_CODE(0x20, 4), &value), 1);
    EXPECT_EQ(value, static_cast<std::int32_t>(0x99ABCDEF));

    // Counts outside 1 to 4 are refused before a byte moves; the value is
    // cleared all the same.
    mark();
    for (const std::int32_t code : {NEMLO_PARAMETER_CODE(0x20, 0), NEMLO_PARAMETER_CODE(0x20, 5)}) {
        value = 77;
        EXPECT_EQ(usb::read_parameter(port(), h, 1, code, &value), 0);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(usb::write_parameter(port(), h, 1, code, 1), 0);
    }
    EXPECT_TRUE(trace().empty());
}

class UsbFlash : public UsbFixture {
protected:
    sim::SensorConfig sensor_config() override {
        path_ = ::testing::TempDir() + "nemlo_usb_flash_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::remove(path_.c_str());
        sim::SensorConfig config;
        config.flash_file = path_;
        return config;
    }
    void TearDown() override {
        UsbFixture::TearDown();
        std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(UsbFlash, SaveAndRestore) {
    const Handle h = open_bridge();
    const std::uint8_t saved[] = {0x5A};
    ASSERT_EQ(usb::write_custom_parameter(port(), h, 1, 0x30, 1, saved), 1);
    ASSERT_EQ(usb::flush_to_flash(port(), h, 0x81), 1);
    EXPECT_EQ(server_->model().flash()[0x30], 0x5A);

    const std::uint8_t changed[] = {0x66};
    ASSERT_EQ(usb::write_custom_parameter(port(), h, 1, 0x30, 1, changed), 1);
    ASSERT_EQ(usb::restore_from_flash(port(), h, 0x81), 1);
    std::uint8_t back = 0;
    ASSERT_EQ(usb::read_custom_parameter(port(), h, 1, 0x30, 1, &back), 1);
    EXPECT_EQ(back, 0x5A);

    // An acknowledgement that does not decode to the right value fails.
    server_->set_garbage(true);
    EXPECT_EQ(usb::flush_to_flash(port(), h, 1), 0);
    EXPECT_EQ(usb::restore_from_flash(port(), h, 1), 0);
}

}  // namespace
}  // namespace nemlo::test
