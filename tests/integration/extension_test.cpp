// The extension interface through the shared library, as a host uses it:
// why the thread's last call failed, kept per thread and cleared by the
// next call; a quiet line and one that is not; the port list.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Nemlo.h"
#include "NemloExt.h"
#include "sensor_server.h"

namespace {

using namespace std::chrono_literals;
using nemlo::sim::SensorConfig;
using nemlo::sim::SensorServer;

NemloExtError last_error() {
    NemloExtError e{};
    EXPECT_EQ(NemloExt_LastError(&e), 1);
    return e;
}

std::string described() {
    char text[256];
    EXPECT_EQ(NemloExt_DescribeError(nullptr, text, sizeof text), 1);
    return text;
}

void expect_clear() {
    NemloExtError e{1, 2, 3, 4, 5};
    EXPECT_EQ(NemloExt_LastError(&e), 0);
    EXPECT_EQ(e.stage, NEMLOEXT_STAGE_NONE);
    EXPECT_EQ(e.system_error, 0);
    EXPECT_EQ(e.expected, 0u);
}

class Connection {
public:
    explicit Connection(SensorServer& sensor, std::uint32_t baud = 115200) {
        EXPECT_EQ(Nemlo_OpenPort(sensor.path().c_str(), baud, &handle_), 1);
    }
    ~Connection() { Nemlo_ClosePort(handle_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    DeviceHandle get() const { return handle_; }

private:
    DeviceHandle handle_ = nullptr;
};

TEST(Extension, VersionIsTheHeadersOwn) { EXPECT_EQ(NemloExt_Version(), NEMLOEXT_VERSION); }

TEST(Extension, AFailedExchangeSaysWhichStepAndHowManyBytesAndASuccessClearsIt) {
    SensorServer sensor;
    Connection port(sensor);
    sensor.set_silent(true);
    std::uint16_t value = 0;
    ASSERT_EQ(Nemlo_Measure(port.get(), 1, &value), 0);
    const NemloExtError e = last_error();
    EXPECT_EQ(e.stage, NEMLOEXT_STAGE_READ);
    EXPECT_EQ(e.expected, 4u);
    EXPECT_EQ(e.received, 0u);
    EXPECT_EQ(e.system_error, 0);
    EXPECT_EQ(described(), "no reply (0 of 4 bytes)");

    sensor.set_silent(false);
    sensor.truncate_next_reply(9);
    HelloRecord record{};
    ASSERT_EQ(Nemlo_HelloCmd(port.get(), 1, &record), 0);
    EXPECT_EQ(last_error().received, 9u);
    EXPECT_EQ(described(), "short reply (9 of 16 bytes)");

    ASSERT_EQ(Nemlo_Measure(port.get(), 1, &value), 1);
    expect_clear();
}

TEST(Extension, ARefusedArgumentAndAWrongAcknowledgementAreToldApart) {
    SensorServer sensor;
    Connection port(sensor);
    ASSERT_EQ(Nemlo_Measure(port.get(), 1, nullptr), 0);
    EXPECT_EQ(last_error().stage, NEMLOEXT_STAGE_ARGUMENT);

    // A flash save answered with another byte than its own.
    sensor.set_reply_filter([](const auto* request, std::vector<std::uint8_t> bytes) {
        if (request != nullptr && bytes.size() == 2) bytes = {0x80, 0x80};
        return bytes;
    });
    ASSERT_EQ(Nemlo_FlushToFlash(port.get(), 1), 0);
    const NemloExtError e = last_error();
    EXPECT_EQ(e.stage, NEMLOEXT_STAGE_REPLY);
    EXPECT_EQ(e.received, 2u);
}

struct OpenCase {
    const char* what;
    std::string path;
    int reason;
};

TEST(Extension, AnOpenThatFailsSaysWhatStoodInTheWay) {
    SensorServer sensor;
    Connection first(sensor);
    char file[] = "/tmp/nemlo-ext-XXXXXX";
    const int fd = ::mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const OpenCase& c : {OpenCase{"missing", "/dev/nemlo-no-such-port", NEMLOEXT_REASON_NO_SUCH_PORT},
                              OpenCase{"a plain file", file, NEMLOEXT_REASON_NOT_SERIAL},
                              OpenCase{"open already", sensor.path(), NEMLOEXT_REASON_BUSY}}) {
        SCOPED_TRACE(c.what);
        DeviceHandle h = nullptr;
        ASSERT_EQ(Nemlo_OpenPort(c.path.c_str(), 9600, &h), 0);
        const NemloExtError e = last_error();
        EXPECT_EQ(e.stage, NEMLOEXT_STAGE_OPEN);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_NE(e.system_error, 0);
    }
    EXPECT_EQ(described(), "open: in use by another program");
    ::unlink(file);
}

TEST(Extension, TheRecordIsTheCallingThreadsOwn) {
    SensorServer sensor;
    Connection port(sensor);
    ASSERT_EQ(Nemlo_Measure(port.get(), 1, nullptr), 0);
    std::thread other([&] {
        // Nothing failed on this thread yet.
        NemloExtError e{};
        EXPECT_EQ(NemloExt_LastError(&e), 0);
        std::uint16_t v = 0;
        EXPECT_EQ(Nemlo_Measure(port.get(), 1, &v), 1);
    });
    other.join();
    EXPECT_EQ(last_error().stage, NEMLOEXT_STAGE_ARGUMENT);
}

TEST(Extension, AQuietLineAndAStreamingSensor) {
    SensorConfig config;
    config.stream_interval = 2ms;
    SensorServer sensor(config);
    Connection port(sensor);
    std::uint32_t dropped = 99;
    ASSERT_EQ(NemloExt_WaitQuiet(port.get(), 0, 200, &dropped), 1);
    EXPECT_EQ(dropped, 0u);
    expect_clear();

    // Another program left the sensor streaming: the check finds it.
    ASSERT_EQ(Nemlo_StartStream(port.get(), 1), 1);
    ASSERT_EQ(NemloExt_WaitQuiet(port.get(), 0, 200, &dropped), 0);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(last_error().stage, NEMLOEXT_STAGE_UNREQUESTED);
    EXPECT_NE(described().find("is a sensor still streaming?"), std::string::npos);

    // After the stop the line is quiet again, and the port's own
    // time-outs are back: a measurement works as ever.
    ASSERT_EQ(Nemlo_StopStream(port.get(), 1), 1);
    EXPECT_EQ(NemloExt_WaitQuiet(port.get(), 0, 200, &dropped), 1);
    std::uint16_t value = 0;
    EXPECT_EQ(Nemlo_Measure(port.get(), 1, &value), 1);

    EXPECT_EQ(NemloExt_WaitQuiet(NEMLO_INVALID_HANDLE, 0, 0, nullptr), 0);
    EXPECT_EQ(last_error().stage, NEMLOEXT_STAGE_ARGUMENT);
}

TEST(Extension, ThePortListCountsWhatItCannotHold) {
    std::uint32_t count = 12345;
    ASSERT_EQ(NemloExt_ListPorts(nullptr, 0, &count), 1);
    std::vector<NemloExtPort> ports(count + 1);
    std::uint32_t again = 0;
    ASSERT_EQ(NemloExt_ListPorts(ports.data(), static_cast<std::uint32_t>(ports.size()), &again), 1);
    EXPECT_EQ(again, count);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_TRUE(ports[i].kind == NEMLOEXT_PORT_SERIAL || ports[i].kind == NEMLOEXT_PORT_USB);
        EXPECT_NE(ports[i].name[0], '\0');
    }
    EXPECT_EQ(NemloExt_ListPorts(nullptr, 0, nullptr), 0);
    EXPECT_EQ(NemloExt_ListPorts(nullptr, 1, &count), 0);

    char provider[16] = "?";
    ASSERT_EQ(NemloExt_UsbProvider(provider, sizeof provider), 1);
    const std::string p = provider;
    EXPECT_TRUE(p == "vendor" || p == "kernel" || p == "none") << p;
    char tiny[1] = {'x'};
    EXPECT_EQ(NemloExt_UsbProvider(tiny, 1), 1);
    EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
