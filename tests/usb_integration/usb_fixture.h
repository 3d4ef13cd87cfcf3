// A simulated sensor behind the D2XX double, reached through the library's
// USB backend: what every USB family test starts from.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Nemlo.h"
#include "double_trace.h"
#include "ftd2xx_double.h"
#include "port/port.h"
#include "sensor_server.h"
#include "usb/operations.h"

namespace nemlo::test {

inline constexpr const char* kDescription = "Nemlo Sensor USB A";
inline constexpr std::uint32_t kBaud = 115200;

// The double with one bridge, a simulated sensor, on its serial port. No
// code of the library's own: a program that reaches the library through
// libnemlo's exports uses this one.
class DoubleFixture : public ::testing::Test {
protected:
    virtual sim::SensorConfig sensor_config() { return {}; }

    void SetUp() override {
        ftdouble_reset();
        server_ = std::make_unique<sim::SensorServer>(sensor_config());
        ASSERT_EQ(ftdouble_add_device(kDescription, server_->path().c_str()), 1);
    }
    void TearDown() override { ftdouble_reset(); }

    // Starts the trace afresh. The double's own call numbers (for scripted
    // faults) still count from its reset: see next_nth().
    void mark() { mark_ = ftdouble_call_count(); }
    std::size_t since_mark() const { return mark_; }

    std::vector<std::string> trace() const { return double_trace(mark_); }
    std::vector<FtDoubleCall> calls() const { return double_calls(mark_); }
    std::vector<FtDoubleCall> calls_of(const char* function) const { return double_calls_of(function, mark_); }
    std::vector<WrittenFrame> frames() const { return written_frames(mark_); }

    // The number the double gives the next call of `function`.
    static std::uint32_t next_nth(const char* function) {
        const std::vector<FtDoubleCall> all = double_calls_of(function);
        return all.empty() ? 0 : all.back().nth + 1;
    }

    std::unique_ptr<sim::SensorServer> server_;
    std::size_t mark_ = 0;
};

// The same, driving the operations directly on the library's own USB
// backend (the static core).
class UsbFixture : public DoubleFixture {
protected:
    void SetUp() override {
        DoubleFixture::SetUp();
        ASSERT_NE(usb_port(), nullptr);
    }

    Port& port() { return *usb_port(); }

    // Opens the bridge; later traces start after the open.
    Handle open_bridge() {
        Handle h = nullptr;
        EXPECT_EQ(usb::open_port(port(), kDescription, kBaud, &h), 1);
        mark();
        return h;
    }
};

}  // namespace nemlo::test
