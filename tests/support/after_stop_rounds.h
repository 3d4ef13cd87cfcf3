// Rounds of stream, stop and one more exchange against a simulated sensor
// whose results follow each other as closely as the line allows, through
// either family's exported functions. The stop lands at every point of a
// result in flight; whatever the next exchange returns must be the sensor's
// own answer to it, never the tail of the stream shifted into a reply.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "Nemlo.h"

namespace nemlo::test {

// One family's exports, as a host application calls them.
struct ExportedFamily {
    const char* name;
    int32_t (*start_stream)(DeviceHandle, int32_t);
    int32_t (*stop_stream)(DeviceHandle, int32_t);
    int32_t (*get_stream_measure)(DeviceHandle, uint16_t*);
    int32_t (*measure)(DeviceHandle, int32_t, uint16_t*);
    int32_t (*hello)(DeviceHandle, int32_t, HelloRecord*);
    int32_t (*read_custom_parameter)(DeviceHandle, int32_t, int32_t, int32_t, uint8_t*);
};

inline const ExportedFamily kSerialExports{"serial",          Nemlo_StartStream, Nemlo_StopStream,
                                           Nemlo_GetStreamMeasure, Nemlo_Measure, Nemlo_HelloCmd,
                                           Nemlo_ReadCustomParameter};
inline const ExportedFamily kUsbExports{"usb",
                                        Nemlo_FTDI_StartStream,
                                        Nemlo_FTDI_StopStream,
                                        Nemlo_FTDI_GetStreamMeasure,
                                        Nemlo_FTDI_Measure,
                                        Nemlo_FTDI_HelloCmd,
                                        Nemlo_FTDI_ReadCustomParameter};

// What the sensor answers; every byte's nibbles differ from its
// neighbours', so an answer shifted by any number of nibble bytes decodes
// to something else.
inline constexpr std::uint16_t kStopRoundValue = 0x1234;
inline constexpr std::array<std::uint8_t, 8> kStopRoundHello = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};
inline constexpr std::uint8_t kStopRoundCell = 0x10;
inline constexpr std::array<std::uint8_t, 2> kStopRoundCells = {0x5A, 0xC3};

enum class AfterStop { measure, hello, parameters, stream };

inline const char* after_stop_name(AfterStop what) {
    switch (what) {
        case AfterStop::measure: return "measure";
        case AfterStop::hello: return "hello";
        case AfterStop::parameters: return "parameter read";
        case AfterStop::stream: return "stream";
    }
    return "?";
}

// `rounds` rounds of each follow-up. Round r reads r % 4 results first and
// then waits r % 7 tenths of a millisecond, so the stop falls at changing
// points of the result on the line.
inline void run_after_stop_rounds(const ExportedFamily& f, DeviceHandle handle, int rounds) {
    for (const AfterStop what : {AfterStop::measure, AfterStop::hello, AfterStop::parameters, AfterStop::stream}) {
        int wrong = 0;
        for (int r = 0; r < rounds; ++r) {
            SCOPED_TRACE(std::string(f.name) + " " + after_stop_name(what) + " round " + std::to_string(r));
            ASSERT_EQ(f.start_stream(handle, 1), 1);
            for (int i = 0; i < r % 4; ++i) {
                std::uint16_t v = 0;
                ASSERT_EQ(f.get_stream_measure(handle, &v), 1);
                EXPECT_EQ(v, kStopRoundValue);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (r % 7)));
            ASSERT_EQ(f.stop_stream(handle, 1), 1);
            switch (what) {
                case AfterStop::measure: {
                    std::uint16_t v = 0;
                    ASSERT_EQ(f.measure(handle, 1, &v), 1);
                    wrong += v != kStopRoundValue;
                    break;
                }
                case AfterStop::hello: {
                    HelloRecord h{};
                    ASSERT_EQ(f.hello(handle, 1, &h), 1);
                    wrong += h.byte0 != 0x21 || h.byte1 != 0x43 || h.word0 != 0x8765 || h.word1 != 0xCBA9 ||
                             h.word2 != 0x0FED;
                    break;
                }
                case AfterStop::parameters: {
                    std::array<std::uint8_t, 2> cells{};
                    ASSERT_EQ(f.read_custom_parameter(handle, 1, kStopRoundCell, 2, cells.data()), 1);
                    wrong += cells != kStopRoundCells;
                    break;
                }
                case AfterStop::stream: {
                    ASSERT_EQ(f.start_stream(handle, 1), 1);
                    bool shifted = false;
                    for (int i = 0; i < 3; ++i) {
                        std::uint16_t v = 0;
                        ASSERT_EQ(f.get_stream_measure(handle, &v), 1);
                        shifted = shifted || v != kStopRoundValue;
                    }
                    wrong += shifted;
                    ASSERT_EQ(f.stop_stream(handle, 1), 1);
                    break;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << after_stop_name(what) << ": wrong in " << wrong << " of " << rounds << " rounds";
    }
}

}  // namespace nemlo::test
