// Every serial operation as an exact trace against the recording fake: its
// purges, written bytes, pauses and reads, what it stores, what it leaves
// alone when something fails, and that PortLock is free afterwards.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "serial/operations.h"
#include "support/destinations.h"
#include "support/lock_probe.h"
#include "support/operation_cases.h"
#include "support/recording_port.h"
#include "support/trace.h"

namespace nemlo {
namespace {

using test::paced;
using test::RecordingPort;
using test::Trace;
using test::operator+;

const Handle kHandle = RecordingPort::fake_handle();
using test::Destinations;
using test::kHelloReply;
using test::kMeasureReply;
using test::kSentinel;
using test::nibbles;

using test::Call;
using test::OperationCase;

const Trace kPurge{"purge 12"};
// After a stop: the line's rate (none reported: 9600 assumed, a 25 ms
// window), a listening read, the serial time-outs again.
const Trace kDrainAfterStop{"get_state", "set_timeouts 0 0 25 0 0", "read 16", "set_timeouts 50 50 100 0 0"};

// The successful exchange of every serial operation.
std::vector<OperationCase> successful_exchanges() {
    return {
        {"hello", [](Port& p, Destinations& d) { return serial::hello(p, kHandle, 1, &d.hello); },
         {kHelloReply}, kPurge + paced("01 81") + Trace{"read 16"}},
        {"measure", [](Port& p, Destinations& d) { return serial::measure(p, kHandle, 0x1FF, &d.value); },
         {kMeasureReply}, kPurge + paced("FF 86") + Trace{"sleep 10", "read 4"}},
        {"lock result", [](Port& p, Destinations&) { return serial::lock_result(p, kHandle, 0x1FF); }, {},
         kPurge + paced("7F 85")},
        {"start stream", [](Port& p, Destinations&) { return serial::start_stream(p, kHandle, 0x85); }, {},
         kPurge + Trace{"write 05 87"}},
        {"stop stream", [](Port& p, Destinations&) { return serial::stop_stream(p, kHandle, 0x85); }, {},
         kPurge + Trace{"write 05 88"} + kDrainAfterStop},
        {"stream result", [](Port& p, Destinations& d) { return serial::get_stream_measure(p, kHandle, &d.value); },
         {kMeasureReply}, Trace{"read 4"}},
        {"read run of 3 from 0xFE",
         [](Port& p, Destinations& d) { return serial::read_custom_parameter(p, kHandle, 2, 0xFE, 3, d.bytes.data()); },
         {nibbles({0x11}), nibbles({0x22}), nibbles({0x33})},
         kPurge + paced("02 82 8E 8F") + Trace{"read 2"} + paced("02 82 8F 8F") + Trace{"read 2"} +
             paced("02 82 80 80") + Trace{"read 2"}},
        {"write run of 2 from 0x10",
         [](Port& p, Destinations&) {
             const std::uint8_t src[] = {0x34, 0x12};
             return serial::write_custom_parameter(p, kHandle, 1, 0x10, 2, src);
         },
         {}, kPurge + paced("01 83 81 81 82 81") + paced("01 83 80 81 84 83") + Trace{"sleep 10"}},
        {"read parameter 0x0203",
         [](Port& p, Destinations& d) { return serial::read_parameter(p, kHandle, 1, 0x0203, &d.parameter); },
         {nibbles({0xCD}), nibbles({0xAB})},
         kPurge + paced("01 82 83 80") + Trace{"read 2"} + paced("01 82 84 80") + Trace{"read 2"}, false,
         test::AfterFailure::kParameterCleared},
        {"write parameter 0x0210 = 0x1234",
         [](Port& p, Destinations&) { return serial::write_parameter(p, kHandle, 1, 0x0210, 0x1234); }, {},
         kPurge + paced("01 83 81 81 82 81") + paced("01 83 80 81 84 83") + Trace{"sleep 10"}},
        {"flash save", [](Port& p, Destinations&) { return serial::flush_to_flash(p, kHandle, 0x85); },
         {{0x8A, 0x8A}}, kPurge + paced("05 84 8A 8A") + Trace{"sleep 10", "read 2"}},
        {"flash restore", [](Port& p, Destinations&) { return serial::restore_from_flash(p, kHandle, 1); },
         {{0x89, 0x86}}, kPurge + paced("01 84 89 86") + Trace{"sleep 10", "read 2"}},
        {"raw command",
         [](Port& p, Destinations& d) {
             const std::uint8_t req[] = {0x01, 0x99, 0x42};
             d.reply_length = 8;
             return serial::custom_cmd(p, kHandle, req, 3, d.bytes.data(), &d.reply_length);
         },
         {{0x10, 0x20, 0x30}}, Trace{"purge 3"} + paced("01 99 42") + Trace{"sleep 10", "read 8"}, false,
         test::AfterFailure::kReplyLengthWanted, 8},
    };
}

TEST(SerialOperations, ExactTraceOfEverySuccessfulExchange) {
    test::expect_successful_exchanges(successful_exchanges());
}

TEST(SerialOperations, WhatSuccessStores) {
    RecordingPort port;
    test::check_lock(port);
    Destinations d;
    port.reply(kHelloReply);
    ASSERT_EQ(serial::hello(port, kHandle, 1, &d.hello), 1);
    EXPECT_EQ(d.hello.byte0, 0x21);
    EXPECT_EQ(d.hello.byte1, 0x43);
    EXPECT_EQ(d.hello.word0, 0x8765);
    EXPECT_EQ(d.hello.word1, 0xCBA9);
    EXPECT_EQ(d.hello.word2, 0x0FED);

    port.reply(kMeasureReply);
    ASSERT_EQ(serial::measure(port, kHandle, 1, &d.value), 1);
    EXPECT_EQ(d.value, 0x4321);

    port.reply({0x0F, 0x0F, 0x0F, 0x0F});
    ASSERT_EQ(serial::get_stream_measure(port, kHandle, &d.value), 1);
    EXPECT_EQ(d.value, 0xFFFF);

    port.reply(nibbles({0x11}));
    port.reply(nibbles({0x22}));
    port.reply({0x33, 0xF3});  // bits 4-7 of a reply are never looked at
    ASSERT_EQ(serial::read_custom_parameter(port, kHandle, 1, 0xFE, 3, d.bytes.data()), 1);
    EXPECT_EQ(d.bytes[0], 0x11);
    EXPECT_EQ(d.bytes[1], 0x22);
    EXPECT_EQ(d.bytes[2], 0x33);
    EXPECT_EQ(d.bytes[3], kSentinel);  // nothing past the run

    port.reply(nibbles({0xCD}));
    port.reply(nibbles({0xAB}));
    ASSERT_EQ(serial::read_parameter(port, kHandle, 1, 0x0203, &d.parameter), 1);
    EXPECT_EQ(d.parameter, 0xABCD);  // bits 16-31 cleared

    port.reply({0x10, 0x20, 0x30});
    d.reply_length = 8;
    ASSERT_EQ(serial::custom_cmd(port, kHandle, d.bytes.data(), 0, d.bytes.data() + 100, &d.reply_length), 1);
    EXPECT_EQ(d.reply_length, 3u);
    EXPECT_EQ(test::hex(d.bytes.data() + 100, 4), "10 20 30 A5");
}

// Fails every write call of the operation in turn: the trace ends at the
// failing write, the result is 0, nothing is stored and the lock is free.
TEST(SerialOperations, AWriteFailingAtAnyByteEndsTheExchange) {
    test::expect_write_failures_end_exchanges(successful_exchanges());
}

// Short and failed reads: a reply that stops one byte early, a read call
// that fails with the whole reply, and silence.
TEST(SerialOperations, ShortOrFailedReadsStoreNothing) {
    for (const auto& c : successful_exchanges()) {
        // The raw command accepts a short reply (its own tests).
        if (c.replies.empty() || c.after_failure == test::AfterFailure::kReplyLengthWanted) continue;
        for (std::size_t failing = 0; failing < c.replies.size(); ++failing) {
            for (const test::ReadFault fault : test::kReadFaults) {
                SCOPED_TRACE(::testing::Message() << "read " << failing << ": " << test::describe(fault));
                RecordingPort port;
                test::check_lock(port);
                test::script_failed_read(port, c, failing, fault);
                Destinations d;
                EXPECT_EQ(c.call(port, d), 0) << c.name;
                test::expect_left_after_failure(c, d);
                EXPECT_TRUE(test::port_lock_is_free()) << c.name;
            }
        }
    }
}

TEST(SerialOperations, HelloReplyStoppingAfter15BytesLeavesTheRecord) {
    RecordingPort port;
    test::check_lock(port);
    port.reply(std::vector<std::uint8_t>(kHelloReply.begin(), kHelloReply.end() - 1));
    Destinations d;
    EXPECT_EQ(serial::hello(port, kHandle, 1, &d.hello), 0);
    EXPECT_TRUE(d.untouched());
}

TEST(SerialOperations, FlashAcknowledgementThatDecodesWrongIsAFailure) {
    struct Case {
        bool save;
        std::vector<std::uint8_t> ack;
        std::int32_t expected;
    } cases[] = {{true, {0x8A, 0x8A}, 1},  {true, {0x8B, 0x8A}, 0},  {true, {0x0A, 0xFA}, 1},
                 {true, {0x8A, 0x8B}, 0},  {false, {0x89, 0x86}, 1}, {false, {0x8A, 0x8A}, 0},
                 {false, {0x86, 0x89}, 0}, {false, {0x89, 0x8F}, 0}};  // the second byte counts as much as the first
    for (const auto& c : cases) {
        RecordingPort port;
        test::check_lock(port);
        port.reply(c.ack);
        const auto r = c.save ? serial::flush_to_flash(port, kHandle, 1) : serial::restore_from_flash(port, kHandle, 1);
        EXPECT_EQ(r, c.expected) << test::hex(c.ack);
        EXPECT_TRUE(test::port_lock_is_free());
    }
}

TEST(SerialOperations, ReadRunFailingAtItsThirdByteLeavesTheBuffer) {
    RecordingPort port;
    test::check_lock(port);
    port.reply(nibbles({0x11}));
    port.reply(nibbles({0x22}));
    port.reply({0x83});
    Destinations d;
    EXPECT_EQ(serial::read_custom_parameter(port, kHandle, 1, 0, 5, d.bytes.data()), 0);
    EXPECT_TRUE(d.untouched());
    // No further frame after the failing read.
    EXPECT_EQ(port.trace().back(), "read 2");
    EXPECT_EQ(port.trace().size(), 1u + 3u * 9u);
}

TEST(SerialOperations, WriteRunFailingPartWaySkipsTheClosingPause) {
    RecordingPort port;
    test::check_lock(port);
    port.fail("write", 6);  // first byte of the second frame
    const std::uint8_t src[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(serial::write_custom_parameter(port, kHandle, 1, 0x20, 3, src), 0);
    // The last byte of the run went first.
    EXPECT_EQ(port.trace(), kPurge + paced("01 83 82 82 83 80") + Trace{"write 01"});
}

TEST(SerialOperations, LongestRunReadsAndWrites255Bytes) {
    RecordingPort port;
    test::check_lock(port);
    for (int i = 0; i < 255; ++i) port.reply(nibbles({static_cast<std::uint8_t>(i)}));
    Destinations d;
    ASSERT_EQ(serial::read_custom_parameter(port, kHandle, 1, 0x10, 0x1FF, d.bytes.data()), 1);
    for (int i = 0; i < 255; ++i) ASSERT_EQ(d.bytes[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(d.bytes[255], kSentinel);
}

TEST(SerialRawCommand, ShortRepliesAndMissingPointers) {
    const std::uint8_t req[] = {0x01, 0x81};
    {
        // No reply buffer: nothing is read, the length stays.
        RecordingPort port;
        test::check_lock(port);
        std::uint32_t length = 8;
        EXPECT_EQ(serial::custom_cmd(port, kHandle, req, 2, nullptr, &length), 1);
        EXPECT_EQ(length, 8u);
        EXPECT_EQ(port.trace(), Trace{"purge 3"} + paced("01 81") + Trace{"sleep 10"});
    }
    {
        // No length pointer: nothing is read either.
        RecordingPort port;
        test::check_lock(port);
        std::uint8_t reply[4] = {};
        EXPECT_EQ(serial::custom_cmd(port, kHandle, req, 2, reply, nullptr), 1);
        EXPECT_EQ(port.trace().back(), "sleep 10");
    }
    {
        // An empty request still pauses before the read; a silent sensor gives 0 bytes.
        RecordingPort port;
        test::check_lock(port);
        std::uint8_t reply[4] = {};
        std::uint32_t length = 4;
        EXPECT_EQ(serial::custom_cmd(port, kHandle, req, 0, reply, &length), 1);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(port.trace(), (Trace{"purge 3", "sleep 10", "read 4"}));
    }
    {
        // A failed read call: 0, the length unchanged, the bytes that came in stay.
        RecordingPort port;
        test::check_lock(port);
        port.reply({0x41, 0x42}, false);
        std::uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        std::uint32_t length = 4;
        EXPECT_EQ(serial::custom_cmd(port, kHandle, req, 2, reply, &length), 0);
        EXPECT_EQ(length, 4u);
        EXPECT_EQ(test::hex(reply, 4), "41 42 EE EE");
        EXPECT_TRUE(test::port_lock_is_free());
    }
}

// Refused arguments: 0 with no call on the port and the lock never taken
// (another thread holds it throughout, so taking it would hang the test).
TEST(SerialOperations, RefusedArgumentsTouchNothing) {
    const Handle bad = invalid_handle();
    const std::uint8_t src[4] = {1, 2, 3, 4};
    std::uint32_t len = 4;
    struct Case {
        const char* what;
        std::function<std::int32_t(Port&, Destinations&)> call;
    } cases[] = {
        {"hello -1", [&](Port& p, Destinations& d) { return serial::hello(p, bad, 1, &d.hello); }},
        {"hello null", [](Port& p, Destinations&) { return serial::hello(p, kHandle, 1, nullptr); }},
        {"measure -1", [&](Port& p, Destinations& d) { return serial::measure(p, bad, 1, &d.value); }},
        {"measure null", [](Port& p, Destinations&) { return serial::measure(p, kHandle, 1, nullptr); }},
        {"lock -1", [&](Port& p, Destinations&) { return serial::lock_result(p, bad, 1); }},
        {"start -1", [&](Port& p, Destinations&) { return serial::start_stream(p, bad, 1); }},
        {"stop -1", [&](Port& p, Destinations&) { return serial::stop_stream(p, bad, 1); }},
        {"stream -1", [&](Port& p, Destinations& d) { return serial::get_stream_measure(p, bad, &d.value); }},
        {"stream null", [](Port& p, Destinations&) { return serial::get_stream_measure(p, kHandle, nullptr); }},
        {"read run -1",
         [&](Port& p, Destinations& d) { return serial::read_custom_parameter(p, bad, 1, 0, 1, d.bytes.data()); }},
        {"read run null", [](Port& p, Destinations&) { return serial::read_custom_parameter(p, kHandle, 1, 0, 1, nullptr); }},
        {"read run 0x100",
         [](Port& p, Destinations& d) { return serial::read_custom_parameter(p, kHandle, 1, 0, 0x100, d.bytes.data()); }},
        {"read run 0",
         [](Port& p, Destinations& d) { return serial::read_custom_parameter(p, kHandle, 1, 0, 0, d.bytes.data()); }},
        {"write run -1", [&](Port& p, Destinations&) { return serial::write_custom_parameter(p, bad, 1, 0, 1, src); }},
        {"write run null",
         [](Port& p, Destinations&) { return serial::write_custom_parameter(p, kHandle, 1, 0, 1, nullptr); }},
        {"write run 0xFFFFFF00",
         [&](Port& p, Destinations&) {
             return serial::write_custom_parameter(p, kHandle, 1, 0, static_cast<std::int32_t>(0xFFFFFF00u), src);
         }},
        {"read parameter -1", [&](Port& p, Destinations& d) { return serial::read_parameter(p, bad, 1, 0x0100, &d.parameter); }},
        {"read parameter null", [](Port& p, Destinations&) { return serial::read_parameter(p, kHandle, 1, 0x0100, nullptr); }},
        {"write parameter -1", [&](Port& p, Destinations&) { return serial::write_parameter(p, bad, 1, 0x0100, 7); }},
        {"write parameter count 0", [](Port& p, Destinations&) { return serial::write_parameter(p, kHandle, 1, 0x0010, 7); }},
        {"write parameter count 5", [](Port& p, Destinations&) { return serial::write_parameter(p, kHandle, 1, 0x0500, 7); }},
        {"write parameter count 255", [](Port& p, Destinations&) { return serial::write_parameter(p, kHandle, 1, 0xFF00, 7); }},
        // Count 0x82: all eight bits of the count are read, not seven.
        {"write parameter count 0x82", [](Port& p, Destinations&) { return serial::write_parameter(p, kHandle, 1, 0x8200, 7); }},
        {"flash save -1", [&](Port& p, Destinations&) { return serial::flush_to_flash(p, bad, 1); }},
        {"flash restore -1", [&](Port& p, Destinations&) { return serial::restore_from_flash(p, bad, 1); }},
        {"raw -1", [&](Port& p, Destinations& d) { return serial::custom_cmd(p, bad, src, 4, d.bytes.data(), &len); }},
        {"raw null request", [&](Port& p, Destinations& d) { return serial::custom_cmd(p, kHandle, nullptr, 0, d.bytes.data(), &len); }},
    };
    test::PortLockHolder other_thread;
    for (const auto& c : cases) {
        RecordingPort port;
        test::check_lock(port);
        Destinations d;
        EXPECT_EQ(c.call(port, d), 0) << c.what;
        EXPECT_TRUE(port.trace().empty()) << c.what;
        EXPECT_TRUE(d.untouched()) << c.what;
    }
    EXPECT_EQ(len, 4u);
}

TEST(SerialOperations, ReadParameterClearsItsDestinationBeforeRefusingACount) {
    test::PortLockHolder other_thread;
    for (std::int32_t code : {0x0010, 0x0500, 0xFF00, 0x8203, 0x8410}) {
        RecordingPort port;
        test::check_lock(port);
        std::int32_t value = 0x5A5A5A5A;
        EXPECT_EQ(serial::read_parameter(port, kHandle, 1, code, &value), 0) << code;
        EXPECT_EQ(value, 0) << code;
        EXPECT_TRUE(port.trace().empty()) << code;
    }
}

TEST(SerialOperations, FourByteParameterCodesUseTheWholeValue) {
    RecordingPort port;
    test::check_lock(port);
    for (int b : {0x78, 0x56, 0x34, 0x12}) port.reply(nibbles({static_cast<std::uint8_t>(b)}));
    std::int32_t value = 0;
    ASSERT_EQ(serial::read_parameter(port, kHandle, 1, 0x04FE, &value), 1);
    EXPECT_EQ(value, 0x12345678);
    // Indices FE FF 00 01, asked first to last.
    EXPECT_EQ(test::hex(port.wire), "01 82 8E 8F 01 82 8F 8F 01 82 80 80 01 82 81 80");

    RecordingPort writer;
    test::check_lock(writer);
    ASSERT_EQ(serial::write_parameter(writer, kHandle, 1, 0x04FE, static_cast<std::int32_t>(0x89ABCDEFu)), 1);
    // Last byte first: index 01 gets 0x89, then 00 gets 0xAB, FF gets 0xCD, FE gets 0xEF.
    EXPECT_EQ(test::hex(writer.wire),
              "01 83 81 80 89 88 01 83 80 80 8B 8A 01 83 8F 8F 8D 8C 01 83 8E 8F 8F 8E");
}

using Pauses = std::vector<RecordingPort::Pause>;
using Deadlines = std::vector<std::int64_t>;

// A paced byte's pause is 10 ms plus its 11 bits on the line; a frame's
// pauses end on chained deadlines, however late each sleep wakes and however
// long the calls between them take.
TEST(SerialPauses, EveryPacedByteCostsItsWireTimeAndTheChainHoldsWithinAFrame) {
    RecordingPort port;
    test::check_lock(port);
    port.baud = 9600;
    port.call_ns = 5'000;
    port.fake_clock.late_ns = 30'000;
    port.reply(kMeasureReply);
    std::uint16_t value = 0;
    ASSERT_EQ(serial::measure(port, kHandle, 1, &value), 1);
    EXPECT_EQ(port.pauses, (Pauses{{10, 11}, {10, 11}, {10, 0}}));
    constexpr std::int64_t kPaced = 10'000'000 + 1'145'834;  // 11 bits at 9600, rounded up
    // The first pause counts from after the purge and the first write.
    constexpr std::int64_t kStart = 10'000;
    // The second byte's pause takes the first one's late wake-up out of its
    // wire time; the wait before the reply ends 10 ms after the second
    // byte's pause, 20 ms or more after the byte.
    EXPECT_EQ(port.fake_clock.deadlines, (Deadlines{kStart + kPaced, kStart + 2 * kPaced, kStart + 2 * kPaced + 10'000'000}));
    // The timer slack is tightened once for the operation, and put back.
    EXPECT_EQ(port.fake_clock.precise_begun, 1);
    EXPECT_EQ(port.fake_clock.precise_ended, 1);
}

// A read waits on the sensor: the next frame's first pause counts from when
// it is written, not from the previous frame's last deadline.
TEST(SerialPauses, AReadRestartsTheChain) {
    RecordingPort port;
    test::check_lock(port);
    port.baud = 115200;
    port.call_ns = 5'000;
    port.fake_clock.late_ns = 30'000;
    port.reply(nibbles({0xCD}));
    port.reply(nibbles({0xAB}));
    std::int32_t value = 0;
    ASSERT_EQ(serial::read_parameter(port, kHandle, 1, 0x0203, &value), 1);
    EXPECT_EQ(port.pauses, Pauses(8, {10, 11}));
    constexpr std::int64_t kPaced = 10'000'000 + 95'487;  // 11 bits at 115200, rounded up
    Deadlines expected;
    std::int64_t start = 10'000;  // purge, write
    for (int frame = 0; frame < 2; ++frame) {
        for (int k = 1; k <= 4; ++k) expected.push_back(start + k * kPaced);
        start = expected.back() + 30'000 + 10'000;  // late wake-up, then read and write
    }
    EXPECT_EQ(port.fake_clock.deadlines, expected);
    EXPECT_EQ(port.fake_clock.precise_begun, 1);
    EXPECT_EQ(port.fake_clock.precise_ended, 1);
}

// Operations that never pause leave the timer slack alone.
TEST(SerialPauses, NoPauseNoTimerChange) {
    RecordingPort port;
    test::check_lock(port);
    port.reply(kMeasureReply);
    std::uint16_t value = 0;
    ASSERT_EQ(serial::get_stream_measure(port, kHandle, &value), 1);
    ASSERT_EQ(serial::stop_stream(port, kHandle, 1), 1);
    EXPECT_EQ(port.fake_clock.precise_begun, 0);
    EXPECT_TRUE(port.pauses.empty());
}

// Handle 0 is passed on: the lock is taken and the calls made with it fail.
TEST(SerialOperations, HandleZeroReachesThePort) {
    RecordingPort port;
    test::check_lock(port);
    port.fail("write");
    std::uint16_t value = 7;
    EXPECT_EQ(serial::measure(port, nullptr, 1, &value), 0);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(port.trace(), (Trace{"purge 12", "write 01"}));
    EXPECT_TRUE(test::port_lock_is_free());
}

}  // namespace
}  // namespace nemlo
