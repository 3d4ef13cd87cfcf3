// Every USB operation as an exact trace against the recording fake,
// including the retries of hello and measure and the raw command's
// short-reply rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/destinations.h"
#include "support/lock_probe.h"
#include "support/operation_cases.h"
#include "support/recording_port.h"
#include "support/trace.h"
#include "usb/operations.h"

namespace nemlo {
namespace {

using test::Destinations;
using test::kHelloReply;
using test::kMeasureReply;
using test::nibbles;
using test::RecordingPort;
using test::Trace;
using test::operator+;

const Handle kHandle = RecordingPort::fake_handle();
// The purge an operation makes before its first frame. As frame() adds the one made by usb_write,
// an operation that sends a request starts with two purges in a row.
const Trace kPurge{"purge 3"};

// usb_write: its own purge, then the bytes with no pauses.
Trace frame(const std::string& hex_bytes) { return kPurge + test::bytewise(hex_bytes, 0); }
Trace read(unsigned n) { return {"sleep 1", "read " + std::to_string(n)}; }
// After a stop: the bridge's rate (none reported: 9600 assumed, a 25 ms
// window), a listening read with no lead-in, the USB time-outs again.
const Trace kDrainAfterStop{"get_state", "set_timeouts 0 0 25 0 0", "read 16", "set_timeouts 100 100 800 0 0"};

using test::Call;
using test::OperationCase;

std::vector<OperationCase> successful_exchanges() {
    return {
        {"hello", [](Port& p, Destinations& d) { return usb::hello(p, kHandle, 0x85, &d.hello); }, {kHelloReply},
         kPurge + frame("85 81") + read(16), true},
        {"measure", [](Port& p, Destinations& d) { return usb::measure(p, kHandle, 1, &d.value); }, {kMeasureReply},
         kPurge + frame("01 86") + Trace{"sleep 10"} + read(4), true},
        {"lock result", [](Port& p, Destinations&) { return usb::lock_result(p, kHandle, 0x85); }, {},
         kPurge + frame("05 85")},
        {"start stream", [](Port& p, Destinations&) { return usb::start_stream(p, kHandle, 0x85); }, {},
         kPurge + frame("05 87")},
        {"stop stream", [](Port& p, Destinations&) { return usb::stop_stream(p, kHandle, 0x85); }, {},
         kPurge + frame("05 88") + kDrainAfterStop},
        {"stream result", [](Port& p, Destinations& d) { return usb::get_stream_measure(p, kHandle, &d.value); },
         {kMeasureReply}, read(4)},
        {"read run of 3 from 0x10",
         [](Port& p, Destinations& d) { return usb::read_custom_parameter(p, kHandle, 1, 0x10, 3, d.bytes.data()); },
         {nibbles({0xA1}), nibbles({0xB2}), nibbles({0xC3})},
         kPurge + frame("01 82 80 81") + read(2) + frame("01 82 81 81") + read(2) + frame("01 82 82 81") + read(2)},
        {"write parameter 0x0210 = 0x1234",
         [](Port& p, Destinations&) { return usb::write_parameter(p, kHandle, 1, 0x0210, 0x1234); }, {},
         kPurge + frame("01 83 81 81 82 81") + frame("01 83 80 81 84 83") + Trace{"sleep 10"}},
        {"read parameter 0x0100",
         [](Port& p, Destinations& d) { return usb::read_parameter(p, kHandle, 1, 0x0100, &d.parameter); },
         {nibbles({0x5A})}, kPurge + frame("01 82 80 80") + read(2), false, test::AfterFailure::kParameterCleared},
        {"flash save", [](Port& p, Destinations&) { return usb::flush_to_flash(p, kHandle, 1); }, {{0x8A, 0x8A}},
         kPurge + frame("01 84 8A 8A") + Trace{"sleep 10"} + read(2)},
        {"flash restore", [](Port& p, Destinations&) { return usb::restore_from_flash(p, kHandle, 0x85); },
         {{0x89, 0x86}}, kPurge + frame("05 84 89 86") + Trace{"sleep 10"} + read(2)},
        {"raw command",
         [](Port& p, Destinations& d) {
             const std::uint8_t req[] = {0x01, 0x99};
             d.reply_length = 3;
             return usb::custom_cmd(p, kHandle, req, 2, d.bytes.data(), &d.reply_length);
         },
         {{0x10, 0x20, 0x30}}, kPurge + frame("01 99") + Trace{"sleep 10"} + read(3), false,
         test::AfterFailure::kReplyLengthWanted, 3},
    };
}

TEST(UsbOperations, ExactTraceOfEverySuccessfulExchange) {
    test::expect_successful_exchanges(successful_exchanges());
}

TEST(UsbOperations, WhatSuccessStores) {
    RecordingPort port;
    test::check_lock(port);
    Destinations d;
    port.reply(kHelloReply);
    ASSERT_EQ(usb::hello(port, kHandle, 1, &d.hello), 1);
    EXPECT_EQ(d.hello.word0, 0x8765);
    EXPECT_EQ(d.hello.word2, 0x0FED);
    port.reply(kMeasureReply);
    ASSERT_EQ(usb::measure(port, kHandle, 1, &d.value), 1);
    EXPECT_EQ(d.value, 0x4321);
    port.reply(nibbles({0xA1}));
    port.reply(nibbles({0xB2}));
    port.reply(nibbles({0xC3}));
    ASSERT_EQ(usb::read_custom_parameter(port, kHandle, 1, 0x10, 3, d.bytes.data()), 1);
    EXPECT_EQ(test::hex(d.bytes.data(), 4), "A1 B2 C3 A5");
    port.reply(nibbles({0x5A}));
    ASSERT_EQ(usb::read_parameter(port, kHandle, 1, 0x0100, &d.parameter), 1);
    EXPECT_EQ(d.parameter, 0x5A);  // bits 8-31 left at 0
    // The raw command's length is never written, even on success.
    port.reply({0x10, 0x20, 0x30});
    d.reply_length = 3;
    ASSERT_EQ(usb::custom_cmd(port, kHandle, d.bytes.data(), 0, d.bytes.data() + 100, &d.reply_length), 1);
    EXPECT_EQ(d.reply_length, 3u);
    EXPECT_EQ(test::hex(d.bytes.data() + 100, 3), "10 20 30");
}

// A write failing at any byte: the operations without a retry stop there;
// hello and measure retry only when their first read, not their write, fails.
TEST(UsbOperations, AWriteFailingAtAnyByteOfTheFirstFrameEndsTheExchange) {
    test::expect_write_failures_end_exchanges(successful_exchanges());
}

TEST(UsbOperations, ShortReadsFailTheOperationsWithoutARetry) {
    for (const auto& c : successful_exchanges()) {
        // The raw command's short reply has tests of its own.
        if (c.replies.empty() || c.retries || c.after_failure == test::AfterFailure::kReplyLengthWanted) continue;
        for (std::size_t failing = 0; failing < c.replies.size(); ++failing) {
            RecordingPort port;
            test::check_lock(port);
            test::script_failed_read(port, c, failing, test::ReadFault::kOneByteShort);
            Destinations d;
            EXPECT_EQ(c.call(port, d), 0) << c.name;
            test::expect_left_after_failure(c, d);
            // Nothing after the short read.
            EXPECT_EQ(port.trace().back().rfind("read", 0), 0u) << c.name;
            EXPECT_TRUE(test::port_lock_is_free()) << c.name;
        }
    }
}

TEST(UsbRetries, HelloRepeatsAShortExchangeOnce) {
    RecordingPort port;
    test::check_lock(port);
    port.reply(std::vector<std::uint8_t>(kHelloReply.begin(), kHelloReply.begin() + 10));
    port.reply(kHelloReply);
    Destinations d;
    EXPECT_EQ(usb::hello(port, kHandle, 1, &d.hello), 1);
    EXPECT_EQ(d.hello.byte0, 0x21);
    EXPECT_EQ(port.trace(), kPurge + frame("01 81") + read(16) + kPurge + frame("01 81") + read(16));
    EXPECT_EQ(test::hex(port.wire), "01 81 01 81");
}

TEST(UsbRetries, MeasureRetriesWithoutTheTenMillisecondPause) {
    RecordingPort port;
    test::check_lock(port);
    port.reply({});
    port.reply(kMeasureReply);
    Destinations d;
    EXPECT_EQ(usb::measure(port, kHandle, 1, &d.value), 1);
    EXPECT_EQ(d.value, 0x4321);
    EXPECT_EQ(port.trace(),
              kPurge + frame("01 86") + Trace{"sleep 10"} + read(4) + kPurge + frame("01 86") + read(4));
}

TEST(UsbRetries, ARetryWhoseRequestFailsStillReadsItsReply) {
    RecordingPort port;
    test::check_lock(port);
    port.reply({0x81});
    port.reply(kHelloReply);
    port.fail("write", 2);  // the retry's first byte
    Destinations d;
    EXPECT_EQ(usb::hello(port, kHandle, 1, &d.hello), 1);
    EXPECT_EQ(d.hello.word1, 0xCBA9);
    EXPECT_EQ(port.trace(), kPurge + frame("01 81") + read(16) + kPurge + Trace({"purge 3", "write 01"}) + read(16));

    RecordingPort meter;
    test::check_lock(meter);
    meter.reply({});
    meter.reply(kMeasureReply);
    meter.fail("write", 3);  // the retry's second byte
    EXPECT_EQ(usb::measure(meter, kHandle, 1, &d.value), 1);
    EXPECT_EQ(d.value, 0x4321);
}

TEST(UsbRetries, TwoShortRepliesFailAndLeaveTheDestination) {
    {
        RecordingPort port;
        test::check_lock(port);
        port.reply({0x81, 0x82, 0x83});
        port.reply({0x81});
        Destinations d;
        EXPECT_EQ(usb::measure(port, kHandle, 1, &d.value), 0);
        EXPECT_TRUE(d.untouched());
        EXPECT_EQ(port.trace(),
                  kPurge + frame("01 86") + Trace{"sleep 10"} + read(4) + kPurge + frame("01 86") + read(4));
    }
    {
        RecordingPort port;
        test::check_lock(port);
        Destinations d;
        EXPECT_EQ(usb::hello(port, kHandle, 1, &d.hello), 0);
        EXPECT_TRUE(d.untouched());
        EXPECT_EQ(test::hex(port.wire), "01 81 01 81");
        EXPECT_TRUE(test::port_lock_is_free());
    }
    {
        // The first request not going out is final: no retry.
        RecordingPort port;
        test::check_lock(port);
        port.fail("write", 0);
        Destinations d;
        EXPECT_EQ(usb::measure(port, kHandle, 1, &d.value), 0);
        EXPECT_EQ(port.trace(), (Trace{"purge 3", "purge 3", "write 01"}));
    }
}

TEST(UsbRawCommand, AShortReplyIsAFailureAndTheLengthIsNeverWritten) {
    const std::uint8_t req[] = {0x01, 0x81};
    {
        RecordingPort port;
        test::check_lock(port);
        port.reply({0x41, 0x42, 0x43});
        std::uint8_t reply[8];
        std::memset(reply, 0xEE, sizeof reply);
        std::uint32_t length = 8;
        EXPECT_EQ(usb::custom_cmd(port, kHandle, req, 2, reply, &length), 0);
        EXPECT_EQ(length, 8u);
        EXPECT_EQ(test::hex(reply, 4), "41 42 43 EE");
        EXPECT_TRUE(test::port_lock_is_free());
    }
    {
        // Without a reply buffer nothing is read; an empty request still pauses.
        RecordingPort port;
        test::check_lock(port);
        std::uint32_t length = 8;
        EXPECT_EQ(usb::custom_cmd(port, kHandle, req, 0, nullptr, &length), 1);
        EXPECT_EQ(port.trace(), (Trace{"purge 3", "sleep 10"}));
    }
    {
        // Handle 0 is handed to the vendor's library, which fails it.
        RecordingPort port;
        test::check_lock(port);
        port.fail("write");
        std::uint32_t length = 2;
        std::uint8_t reply[2];
        EXPECT_EQ(usb::custom_cmd(port, nullptr, req, 2, reply, &length), 0);
        EXPECT_EQ(port.trace(), (Trace{"purge 3", "purge 3", "write 01"}));
    }
}

TEST(UsbOperations, RefusedArgumentsTouchNothing) {
    const std::uint8_t src[4] = {1, 2, 3, 4};
    std::uint32_t len = 4;
    std::vector<std::pair<std::string, Call>> cases;
    for (Handle bad : {invalid_handle(), Handle{nullptr}}) {
        const std::string h = bad == nullptr ? " 0" : " -1";
        cases.push_back({"hello" + h, [=](Port& p, Destinations& d) { return usb::hello(p, bad, 1, &d.hello); }});
        cases.push_back({"measure" + h, [=](Port& p, Destinations& d) { return usb::measure(p, bad, 1, &d.value); }});
        cases.push_back({"lock" + h, [=](Port& p, Destinations&) { return usb::lock_result(p, bad, 1); }});
        cases.push_back({"start" + h, [=](Port& p, Destinations&) { return usb::start_stream(p, bad, 1); }});
        cases.push_back({"stop" + h, [=](Port& p, Destinations&) { return usb::stop_stream(p, bad, 1); }});
        cases.push_back(
            {"stream" + h, [=](Port& p, Destinations& d) { return usb::get_stream_measure(p, bad, &d.value); }});
        cases.push_back({"read run" + h, [=](Port& p, Destinations& d) {
                             return usb::read_custom_parameter(p, bad, 1, 0, 1, d.bytes.data());
                         }});
        cases.push_back(
            {"write run" + h, [=](Port& p, Destinations&) { return usb::write_custom_parameter(p, bad, 1, 0, 1, src); }});
        cases.push_back({"read parameter" + h,
                         [=](Port& p, Destinations& d) { return usb::read_parameter(p, bad, 1, 0x0100, &d.parameter); }});
        cases.push_back(
            {"write parameter" + h, [=](Port& p, Destinations&) { return usb::write_parameter(p, bad, 1, 0x0100, 1); }});
        cases.push_back({"flash save" + h, [=](Port& p, Destinations&) { return usb::flush_to_flash(p, bad, 1); }});
        cases.push_back({"flash restore" + h, [=](Port& p, Destinations&) { return usb::restore_from_flash(p, bad, 1); }});
    }
    cases.push_back({"raw -1", [&](Port& p, Destinations& d) {
                         return usb::custom_cmd(p, invalid_handle(), src, 4, d.bytes.data(), &len);
                     }});
    cases.push_back({"raw null request",
                     [&](Port& p, Destinations& d) { return usb::custom_cmd(p, kHandle, nullptr, 0, d.bytes.data(), &len); }});
    cases.push_back({"hello null", [](Port& p, Destinations&) { return usb::hello(p, kHandle, 1, nullptr); }});
    cases.push_back({"measure null", [](Port& p, Destinations&) { return usb::measure(p, kHandle, 1, nullptr); }});
    cases.push_back({"stream null", [](Port& p, Destinations&) { return usb::get_stream_measure(p, kHandle, nullptr); }});
    cases.push_back({"read run 0x100", [](Port& p, Destinations& d) {
                         return usb::read_custom_parameter(p, kHandle, 1, 0, 0x100, d.bytes.data());
                     }});
    cases.push_back({"write run null",
                     [](Port& p, Destinations&) { return usb::write_custom_parameter(p, kHandle, 1, 0, 1, nullptr); }});
    cases.push_back({"write parameter 0x0000",
                     [](Port& p, Destinations&) { return usb::write_parameter(p, kHandle, 1, 0x0000, 1); }});
    cases.push_back({"write parameter count 5",
                     [](Port& p, Destinations&) { return usb::write_parameter(p, kHandle, 1, 0x0500, 1); }});
    // Count 0x82: all eight bits of the count are read, not seven.
    cases.push_back({"write parameter count 0x82",
                     [](Port& p, Destinations&) { return usb::write_parameter(p, kHandle, 1, 0x8200, 1); }});

    test::PortLockHolder other_thread;
    for (const auto& [what, call] : cases) {
        RecordingPort port;
        test::check_lock(port);
        Destinations d;
        EXPECT_EQ(call(port, d), 0) << what;
        EXPECT_TRUE(port.trace().empty()) << what;
        EXPECT_TRUE(d.untouched()) << what;
    }
    // A count of 0 or above 4: the destination already reads 0.
    for (std::int32_t code : {0x0000, 0x00FF, 0x0500, 0x8203, 0x8410}) {
        RecordingPort port;
        test::check_lock(port);
        std::int32_t value = -1;
        EXPECT_EQ(usb::read_parameter(port, kHandle, 1, code, &value), 0);
        EXPECT_EQ(value, 0);
        EXPECT_TRUE(port.trace().empty());
    }
}

// The acknowledgement must echo the data byte in both of its bytes.
TEST(UsbOperations, FlashAcknowledgementThatDecodesWrongIsAFailure) {
    struct Case {
        bool save;
        std::vector<std::uint8_t> ack;
        std::int32_t expected;
    } cases[] = {{true, {0x8A, 0x8A}, 1},  {true, {0x8B, 0x8A}, 0},  {true, {0x8A, 0x8B}, 0},
                 {false, {0x89, 0x86}, 1}, {false, {0x89, 0x87}, 0}, {false, {0x8A, 0x86}, 0}};
    for (const auto& c : cases) {
        RecordingPort port;
        test::check_lock(port);
        port.reply(c.ack);
        const auto r = c.save ? usb::flush_to_flash(port, kHandle, 1) : usb::restore_from_flash(port, kHandle, 1);
        EXPECT_EQ(r, c.expected) << test::hex(c.ack);
        EXPECT_TRUE(test::port_lock_is_free());
    }
}

// The USB link never paces: its pauses have no wire time, and the lead-in
// of a read after a pause ends 1 ms after that pause's deadline.
TEST(UsbPauses, TheLeadInChainsToTheReplyWait) {
    RecordingPort port;
    test::check_lock(port);
    port.baud = 9600;
    port.call_ns = 5'000;
    port.fake_clock.late_ns = 30'000;
    port.reply(kMeasureReply);
    std::uint16_t value = 0;
    ASSERT_EQ(usb::measure(port, kHandle, 1, &value), 1);
    EXPECT_EQ(port.pauses, (std::vector<RecordingPort::Pause>{{10, 0}, {1, 0}}));
    constexpr std::int64_t kStart = 20'000;  // purge, purge, two writes
    EXPECT_EQ(port.fake_clock.deadlines, (std::vector<std::int64_t>{kStart + 10'000'000, kStart + 11'000'000}));
    EXPECT_EQ(port.fake_clock.precise_begun, 1);
    EXPECT_EQ(port.fake_clock.precise_ended, 1);
}

}  // namespace
}  // namespace nemlo
