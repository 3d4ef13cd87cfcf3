// A stream stopped at any point of a result, then another exchange, through
// the exported serial functions, with the line's wire time emulated and
// results as close together as the line allows: the exchange after the
// stop returns the sensor's answer to it, never the stream's tail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "Nemlo.h"
#include "sensor_server.h"
#include "support/after_stop_rounds.h"

namespace {

using namespace std::chrono_literals;
using nemlo::sim::SensorConfig;
using nemlo::sim::SensorServer;
using nemlo::sim::ServerOptions;

struct Line {
    std::uint32_t baud;
    std::chrono::microseconds interval;  // just above one result's time on the line
};

SensorConfig stop_round_sensor(const Line& line) {
    SensorConfig config;
    config.stream_interval = line.interval;
    config.hello = nemlo::test::kStopRoundHello;
    config.waveform.shape = nemlo::sim::Waveform::Shape::kFixed;
    config.waveform.offset = nemlo::test::kStopRoundValue;
    config.parameters[nemlo::test::kStopRoundCell] = nemlo::test::kStopRoundCells[0];
    config.parameters[nemlo::test::kStopRoundCell + 1] = nemlo::test::kStopRoundCells[1];
    return config;
}

class SerialStopStream : public ::testing::TestWithParam<Line> {};

TEST_P(SerialStopStream, TheExchangeAfterAStopGetsTheSensorsOwnAnswer) {
    ServerOptions options;
    options.baud = GetParam().baud;
    SensorServer sensor(stop_round_sensor(GetParam()), options);
    DeviceHandle handle = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(sensor.path().c_str(), GetParam().baud, &handle), 1);
    nemlo::test::run_after_stop_rounds(nemlo::test::kSerialExports, handle, 25);
    EXPECT_EQ(Nemlo_ClosePort(handle), 1);
    // Every frame reached the sensor whole: the waiting changed no byte.
    EXPECT_TRUE(sensor.wire_log().only_whole_frames());
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialStopStream, ::testing::Values(Line{115200, 1ms}, Line{9600, 6ms}),
                         [](const auto& info) { return "baud" + std::to_string(info.param.baud); });

}  // namespace
