// Sensors that fail while the library talks to them, for both families,
// through the shared library's C ABI: a sensor that hangs up part way
// through an exchange or a stream, one that answers garbage, one that
// answers too late, and a port closed by another thread between calls.
//
// What every failure must leave: the call returns 0 within its time-out,
// the caller's destinations as they were (ReadParameter clears its value,
// the raw command may have put bytes in its reply buffer), the library's
// lock free for other sensors, later calls on a dead handle failing the same
// way, and a fresh open working once the sensor is back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Nemlo.h"
#include "families.h"
#include "ftd2xx_double.h"
#include "sensor_server.h"
#include "support/destinations.h"

namespace nemlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::SensorServer;

constexpr std::uint32_t kBaud = 115200;
constexpr std::int32_t kAddress = 0x21;
constexpr std::int32_t kOtherAddress = 0x42;
constexpr std::uint16_t kValue = 0x1357;
constexpr std::uint16_t kOtherValue = 0x2468;
constexpr const char* kDescription = "Nemlo Faulty USB";
constexpr const char* kOtherDescription = "Nemlo Healthy USB";
// Generous: every failure here ends in well under a second, except the
// slow-sensor cases with their own bounds.
constexpr double kPromptMs = 3000.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

sim::SensorConfig faulty_config() {
    sim::SensorConfig config;
    config.address = kAddress;
    config.hello = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
    config.waveform.shape = sim::Waveform::Shape::kFixed;
    config.waveform.offset = kValue;
    config.stream_interval = 5ms;
    for (std::size_t i = 0; i < config.parameters.size(); ++i)
        config.parameters[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    return config;
}

sim::SensorConfig other_config() {
    sim::SensorConfig config;
    config.address = kOtherAddress;
    config.waveform.shape = sim::Waveform::Shape::kFixed;
    config.waveform.offset = kOtherValue;
    return config;
}

// What a failed call may have written.
enum class Leaves {
    kNothing,
    kParameterCleared,  // ReadParameter clears its value before anything else
    kReplyBytes,        // the raw command's reply buffer holds what arrived
};

// One exported call with its destinations in a Destinations record.
struct Call {
    const char* name;
    std::function<std::int32_t(const Family&, DeviceHandle, Destinations&)> run;
    Leaves leaves = Leaves::kNothing;
};

constexpr std::uint8_t kRun[3] = {0xC1, 0xC2, 0xC3};
constexpr std::uint8_t kRawHello[2] = {static_cast<std::uint8_t>(kAddress), 0x81};
constexpr std::uint32_t kRawLength = 16;

const std::vector<Call>& every_call() {
    static const std::vector<Call> calls = {
        {"hello", [](const Family& f, DeviceHandle h, Destinations& d) { return f.hello(h, kAddress, &d.hello); }},
        {"measure", [](const Family& f, DeviceHandle h, Destinations& d) { return f.measure(h, kAddress, &d.value); }},
        {"lock result", [](const Family& f, DeviceHandle h, Destinations&) { return f.lock_result(h, kAddress); }},
        {"start stream", [](const Family& f, DeviceHandle h, Destinations&) { return f.start_stream(h, kAddress); }},
        {"stream read",
         [](const Family& f, DeviceHandle h, Destinations& d) { return f.get_stream_measure(h, &d.value); }},
        {"stop stream", [](const Family& f, DeviceHandle h, Destinations&) { return f.stop_stream(h, kAddress); }},
        {"read parameter",
         [](const Family& f, DeviceHandle h, Destinations& d) {
             return f.read_parameter(h, kAddress, NEMLO_PARAMETER_CODE(0x10, 2), &d.parameter);
         },
         Leaves::kParameterCleared},
        {"write parameter",
         [](const Family& f, DeviceHandle h, Destinations&) {
             return f.write_parameter(h, kAddress, NEMLO_PARAMETER_CODE(0x10, 2), 0x0BAD);
         }},
        {"read run",
         [](const Family& f, DeviceHandle h, Destinations& d) {
             return f.read_custom_parameter(h, kAddress, 0x10, 3, d.bytes.data());
         }},
        {"write run",
         [](const Family& f, DeviceHandle h, Destinations&) {
             return f.write_custom_parameter(h, kAddress, 0x10, 3, kRun);
         }},
        {"flash save", [](const Family& f, DeviceHandle h, Destinations&) { return f.flush_to_flash(h, kAddress); }},
        {"flash restore",
         [](const Family& f, DeviceHandle h, Destinations&) { return f.restore_from_flash(h, kAddress); }},
        {"raw hello",
         [](const Family& f, DeviceHandle h, Destinations& d) {
             d.reply_length = kRawLength;
             return f.custom_cmd(h, kRawHello, 2, d.bytes.data(), &d.reply_length);
         },
         Leaves::kReplyBytes},
    };
    return calls;
}

const Call& call_named(const std::string& name) {
    for (const Call& c : every_call())
        if (name == c.name) return c;
    throw std::invalid_argument(name);
}

// The destinations after a failed call are as they were, but for what the
// call is allowed to leave.
void expect_left_alone(const Call& call, const Destinations& d) {
    Destinations want;
    switch (call.leaves) {
        case Leaves::kNothing: break;
        case Leaves::kParameterCleared: want.parameter = 0; break;
        case Leaves::kReplyBytes:
            // The reply length the caller gave is never rewritten by a failure.
            want.reply_length = kRawLength;
            want.bytes = d.bytes;
            break;
    }
    EXPECT_EQ(std::memcmp(&want, &d, sizeof d), 0) << call.name << " changed its destinations";
}

// Runs `call` expecting a clean failure.
void expect_clean_failure(const Family& f, DeviceHandle h, const Call& call, double bound_ms = kPromptMs) {
    Destinations d;
    const auto start = Clock::now();
    EXPECT_EQ(call.run(f, h, d), 0) << call.name;
    const double took = ms_since(start);
    EXPECT_LT(took, bound_ms) << call.name;
    expect_left_alone(call, d);
}

class Faults : public ::testing::TestWithParam<const Family*> {
protected:
    const Family& family() const { return *GetParam(); }
    bool usb() const { return GetParam() == &kUsbFamily; }

    void SetUp() override {
        ftdouble_reset();
        sensor_ = std::make_unique<SensorServer>(faulty_config());
        other_ = std::make_unique<SensorServer>(other_config());
        register_devices();
        ASSERT_EQ(open(*sensor_, kDescription, &handle_), 1);
        ASSERT_EQ(open(*other_, kOtherDescription, &other_handle_), 1);
    }
    void TearDown() override {
        if (handle_ != nullptr) family().close_port(handle_);
        if (other_handle_ != nullptr) family().close_port(other_handle_);
        ftdouble_reset();
    }

    void register_devices() {
        if (!usb()) return;
        ASSERT_EQ(ftdouble_add_device(kDescription, sensor_->path().c_str()), 1);
        ASSERT_EQ(ftdouble_add_device(kOtherDescription, other_->path().c_str()), 1);
    }

    std::int32_t open(SensorServer& sensor, const char* description, DeviceHandle* h) {
        return usb() ? Nemlo_FTDI_OpenPort(description, kBaud, h) : Nemlo_OpenPort(sensor.path().c_str(), kBaud, h);
    }

    // The library's lock is free: the healthy sensor answers at once.
    void expect_lock_free() {
        std::uint16_t value = 0;
        const auto start = Clock::now();
        EXPECT_EQ(family().measure(other_handle_, kOtherAddress, &value), 1);
        EXPECT_LT(ms_since(start), 1000.0) << "the other sensor waited for the lock";
        EXPECT_EQ(value, kOtherValue);
    }

    // Every call on a dead handle fails the same clean way, and none of
    // them reaches the sensor any more.
    void expect_every_call_fails(DeviceHandle h) {
        const std::size_t seen = sensor_->wire_log().received.size();
        for (const Call& call : every_call()) expect_clean_failure(family(), h, call);
        EXPECT_EQ(sensor_->wire_log().received.size(), seen);
    }

    // The sensor comes back on a new line (USB: the bridge's description
    // now leads to it), the old handle is closed and a new open works.
    void bring_back() {
        EXPECT_EQ(family().close_port(handle_), 1);
        handle_ = nullptr;
        const std::string old_path = sensor_->path();
        sensor_ = std::make_unique<SensorServer>(faulty_config());
        if (usb()) {
            // The double forgets its devices and closes what was open.
            family().close_port(other_handle_);
            other_handle_ = nullptr;
            ftdouble_reset();
            register_devices();
            ASSERT_EQ(open(*other_, kOtherDescription, &other_handle_), 1);
        } else {
            // The hung-up line itself cannot be opened again; the failed
            // open stores nothing.
            DeviceHandle h = NEMLO_INVALID_HANDLE;
            EXPECT_EQ(Nemlo_OpenPort(old_path.c_str(), kBaud, &h), 0);
            EXPECT_EQ(h, NEMLO_INVALID_HANDLE);
        }
        ASSERT_EQ(open(*sensor_, kDescription, &handle_), 1);
        HelloRecord record{};
        EXPECT_EQ(family().hello(handle_, kAddress, &record), 1);
        EXPECT_TRUE(same_record(record, faulty_config().hello));
        std::uint16_t value = 0;
        EXPECT_EQ(family().measure(handle_, kAddress, &value), 1);
        EXPECT_EQ(value, kValue);
    }

    std::unique_ptr<SensorServer> sensor_;
    std::unique_ptr<SensorServer> other_;
    DeviceHandle handle_ = nullptr;
    DeviceHandle other_handle_ = nullptr;
};

std::string family_name(const ::testing::TestParamInfo<const Family*>& info) {
    return info.param == &kUsbFamily ? "Usb" : "Serial";
}

// ---- Hanging up part way through an exchange ----------------------------

struct HangUp {
    const char* call;
    bool after_sent;  // else after received
    std::size_t bytes;
    // USB requests go out unpaced: a request cut by the sensor may still
    // have been written whole before the line went, so only a call that
    // waits for a reply is sure to fail.
    bool serial_only = false;
};

// Replies cut part way, and requests cut part way (the sensor hangs up with
// a frame half in).
constexpr HangUp kHangUps[] = {
    {"hello", true, 6},
    {"measure", true, 2},
    {"read parameter", true, 3},  // the second byte's reply cut
    {"read run", true, 3},
    {"flash save", true, 1},
    {"hello", false, 1},
    {"read run", false, 6},  // in the second byte's request
    {"raw hello", false, 1},
    {"write run", false, 8, true},  // in the second frame
};

bool wait_until_hung_up(const SensorServer& sensor) {
    const auto deadline = Clock::now() + 3s;
    while (!sensor.hung_up() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return sensor.hung_up();
}

class HangUpMidExchange : public Faults {};

TEST_P(HangUpMidExchange, FailsCleanlyAndTheSensorCanBeReopenedOnceBack) {
    for (const HangUp& hang : kHangUps) {
        if (hang.serial_only && usb()) continue;
        SCOPED_TRACE(std::string(hang.call) +
                     (hang.after_sent ? ", hung up after sending " : ", hung up after receiving ") +
                     std::to_string(hang.bytes));
        const sim::ParameterCells before = sensor_->model().parameters();
        if (hang.after_sent) sensor_->hang_up_after_sent(hang.bytes);
        else sensor_->hang_up_after_received(hang.bytes);

        expect_clean_failure(family(), handle_, call_named(hang.call));
        ASSERT_TRUE(wait_until_hung_up(*sensor_));
        if (std::string(hang.call) == "write run") {
            // Written last byte first: the first frame got in whole.
            EXPECT_EQ(sensor_->model().parameter(0x12), kRun[2]);
            EXPECT_EQ(sensor_->model().parameter(0x11), before[0x11]);
        }
        expect_lock_free();
        expect_every_call_fails(handle_);
        bring_back();
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, HangUpMidExchange, ::testing::Values(&kSerialFamily, &kUsbFamily), family_name);

// ---- Hanging up in the middle of a stream --------------------------------

using HangUpMidStream = Faults;

TEST_P(HangUpMidStream, TheCutResultFailsAndSoDoesEverythingAfterIt) {
    ASSERT_EQ(family().start_stream(handle_, kAddress), 1);
    std::uint16_t value = 0;
    ASSERT_EQ(family().get_stream_measure(handle_, &value), 1);
    EXPECT_EQ(value, kValue);

    // One more whole result and half of the next go out; results already on
    // the line come first.
    sensor_->hang_up_after_sent(6);
    int whole = 0;
    for (;;) {
        std::uint16_t v = 0xABCD;
        const auto start = Clock::now();
        const std::int32_t r = family().get_stream_measure(handle_, &v);
        EXPECT_LT(ms_since(start), kPromptMs);
        if (r == 0) {
            EXPECT_EQ(v, 0xABCD);
            break;
        }
        EXPECT_EQ(v, kValue);
        ASSERT_LT(++whole, 100) << "the stream never ended";
    }
    EXPECT_GE(whole, 1);
    ASSERT_TRUE(wait_until_hung_up(*sensor_));

    expect_lock_free();
    expect_every_call_fails(handle_);
    bring_back();
    // The sensor back, its stream works again.
    ASSERT_EQ(family().start_stream(handle_, kAddress), 1);
    EXPECT_EQ(family().get_stream_measure(handle_, &value), 1);
    EXPECT_EQ(value, kValue);
    EXPECT_EQ(family().stop_stream(handle_, kAddress), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, HangUpMidStream, ::testing::Values(&kSerialFamily, &kUsbFamily), family_name);

// ---- Garbage -------------------------------------------------------------

using GarbageReplies = Faults;

// Every reply of the right length is taken: it decodes to wrong values, and
// only the flash exchanges look at what came back.
TEST_P(GarbageReplies, DecodeWrongButSucceedExceptFlash) {
    const sim::SensorConfig truth = faulty_config();
    sensor_->set_garbage(true);

    HelloRecord record{};
    EXPECT_EQ(family().hello(handle_, kAddress, &record), 1);
    EXPECT_FALSE(same_record(record, truth.hello));
    EXPECT_NE(record.byte0, truth.hello[0]);

    std::uint16_t value = 0;
    EXPECT_EQ(family().measure(handle_, kAddress, &value), 1);
    EXPECT_NE(value, kValue);

    std::int32_t parameter = 0;
    EXPECT_EQ(family().read_parameter(handle_, kAddress, NEMLO_PARAMETER_CODE(0x10, 2), &parameter), 1);
    EXPECT_NE(parameter, truth.parameters[0x10] | truth.parameters[0x11] << 8);

    std::uint8_t run[3] = {};
    EXPECT_EQ(family().read_custom_parameter(handle_, kAddress, 0x20, 3, run), 1);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(run[i], truth.parameters[0x20 + i]) << i;

    std::uint8_t reply[kRawLength] = {};
    std::uint32_t length = kRawLength;
    EXPECT_EQ(family().custom_cmd(handle_, kRawHello, 2, reply, &length), 1);
    EXPECT_EQ(length, kRawLength);
    const auto true_reply = hello_reply_bytes(truth.hello);
    EXPECT_NE(std::memcmp(reply, true_reply.data(), kRawLength), 0);

    // Nothing is read back for a write: it still reaches the sensor.
    EXPECT_EQ(family().write_parameter(handle_, kAddress, NEMLO_PARAMETER_CODE(0x40, 2), 0x6655), 1);
    // hello, measure, 2 + 3 parameter reads, raw hello, 2 parameter writes
    EXPECT_TRUE(sensor_->wait_for_frames(10, 1s));
    EXPECT_EQ(sensor_->model().parameter(0x40), 0x55);
    EXPECT_EQ(sensor_->model().parameter(0x41), 0x66);

    // The flash acknowledgements are checked: the sensor did save and
    // restore, but neither call succeeds.
    EXPECT_EQ(family().flush_to_flash(handle_, kAddress), 0);
    EXPECT_EQ(sensor_->model().flash()[0x40], 0x55);
    EXPECT_EQ(family().restore_from_flash(handle_, kAddress), 0);

    // The line itself was never at fault.
    sensor_->set_garbage(false);
    EXPECT_EQ(family().measure(handle_, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);
    EXPECT_TRUE(sensor_->wire_log().only_whole_frames());

    // Stream results too: last, as the stream leaves results behind.
    sensor_->set_garbage(true);
    ASSERT_EQ(family().start_stream(handle_, kAddress), 1);
    value = kValue;
    EXPECT_EQ(family().get_stream_measure(handle_, &value), 1);
    EXPECT_NE(value, kValue);
    EXPECT_EQ(family().stop_stream(handle_, kAddress), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, GarbageReplies, ::testing::Values(&kSerialFamily, &kUsbFamily), family_name);

// ---- Too slow ------------------------------------------------------------

using SlowSensor = Faults;

// A measure reply due later than the read's time-outs allow (serial: 300 ms
// for 4 bytes; USB: 1.2 s, and its one repeated exchange as long again).
TEST_P(SlowSensor, MeasureTimesOutAndLeavesTheValue) {
    const auto latency = usb() ? std::chrono::microseconds(3500ms) : std::chrono::microseconds(700ms);
    const double at_least_ms = usb() ? 2000.0 : 250.0;
    const double under_ms = usb() ? 6000.0 : 3000.0;
    sensor_->model().queue_values({0x1111, 0x2222, 0x3333});
    sensor_->set_reply_latency(latency);

    std::uint16_t value = 0xABCD;
    const auto start = Clock::now();
    EXPECT_EQ(family().measure(handle_, kAddress, &value), 0);
    const double took = ms_since(start);
    EXPECT_EQ(value, 0xABCD);
    EXPECT_GE(took, at_least_ms);
    EXPECT_LT(took, under_ms);
    expect_lock_free();

    if (usb()) return;
    // The late reply comes in after all; the next serial exchange purges
    // it, so the caller gets its own measurement.
    sensor_->set_reply_latency(std::chrono::microseconds(0));
    ASSERT_TRUE(sensor_->wait_for_sent(4, 3s));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(family().measure(handle_, kAddress, &value), 1);
    EXPECT_EQ(value, 0x2222);
}

INSTANTIATE_TEST_SUITE_P(Families, SlowSensor, ::testing::Values(&kSerialFamily, &kUsbFamily), family_name);

// ---- Closed by another thread --------------------------------------------

using ClosedByAnotherThread = Faults;

TEST_P(ClosedByAnotherThread, LaterCallsFailCleanlyAndAReopenWorks) {
    std::uint16_t value = 0;
    ASSERT_EQ(family().measure(handle_, kAddress, &value), 1);

    // Forgotten here at once: a serial handle names a descriptor, whose
    // number the next open may reuse.
    const DeviceHandle stale = handle_;
    handle_ = nullptr;
    std::int32_t closed = -1;
    std::thread closer([&] { closed = family().close_port(stale); });
    closer.join();
    EXPECT_EQ(closed, 1);

    expect_every_call_fails(stale);
    expect_lock_free();

    // The sensor never went away: the same port or bridge opens again.
    ASSERT_EQ(open(*sensor_, kDescription, &handle_), 1);
    HelloRecord record{};
    EXPECT_EQ(family().hello(handle_, kAddress, &record), 1);
    EXPECT_TRUE(same_record(record, faulty_config().hello));
}

INSTANTIATE_TEST_SUITE_P(Families, ClosedByAnotherThread, ::testing::Values(&kSerialFamily, &kUsbFamily), family_name);

}  // namespace
}  // namespace nemlo::test
