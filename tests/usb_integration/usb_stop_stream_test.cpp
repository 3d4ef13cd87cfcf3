// A stream stopped at any point of a result, then another exchange, through
// the exported USB functions and the D2XX double, with the line's wire time
// emulated behind the bridge: the exchange after the stop returns the
// sensor's answer to it, never the stream's tail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "Nemlo.h"
#include "ftd2xx_double.h"
#include "sensor_server.h"
#include "support/after_stop_rounds.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDescription = "Nemlo Sensor USB A";

struct Line {
    std::uint32_t baud;
    std::chrono::microseconds interval;  // just above one result's time on the line
};

class UsbStopStream : public ::testing::TestWithParam<Line> {};

TEST_P(UsbStopStream, TheExchangeAfterAStopGetsTheSensorsOwnAnswer) {
    nemlo::sim::SensorConfig config;
    config.stream_interval = GetParam().interval;
    config.hello = nemlo::test::kStopRoundHello;
    config.waveform.shape = nemlo::sim::Waveform::Shape::kFixed;
    config.waveform.offset = nemlo::test::kStopRoundValue;
    config.parameters[nemlo::test::kStopRoundCell] = nemlo::test::kStopRoundCells[0];
    config.parameters[nemlo::test::kStopRoundCell + 1] = nemlo::test::kStopRoundCells[1];
    nemlo::sim::ServerOptions options;
    options.baud = GetParam().baud;
    ftdouble_reset();
    nemlo::sim::SensorServer sensor(config, options);
    ASSERT_EQ(ftdouble_add_device(kDescription, sensor.path().c_str()), 1);
    DeviceHandle handle = nullptr;
    ASSERT_EQ(Nemlo_FTDI_OpenPort(kDescription, GetParam().baud, &handle), 1);
    nemlo::test::run_after_stop_rounds(nemlo::test::kUsbExports, handle, 15);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(handle), 1);
    EXPECT_TRUE(sensor.wire_log().only_whole_frames());
    ftdouble_reset();
}

INSTANTIATE_TEST_SUITE_P(Lines, UsbStopStream, ::testing::Values(Line{115200, 1ms}, Line{9600, 6ms}),
                         [](const auto& info) { return "baud" + std::to_string(info.param.baud); });

}  // namespace
