// The Nemlo_FTDI_* exports of the shared library: its own loading of the
// vendor's library finds the same double as the tests, and the exported
// functions reach the sensor through it.
#include <cstring>

#include <gtest/gtest.h>

#include "support/trace.h"
#include "usb_fixture.h"

namespace nemlo::test {
namespace {

using UsbExports = DoubleFixture;

TEST_F(UsbExports, RoundTripThroughTheSharedLibrary) {
    server_->model().set_fixed_value(0x0FED);
    DeviceHandle h = nullptr;
    ASSERT_EQ(Nemlo_FTDI_OpenPort(kDescription, 9600, &h), 1);
    const std::vector<FtDoubleCall> opened = double_calls_of("FT_W32_CreateFile");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].handle, h);

    HelloRecord record{};
    EXPECT_EQ(Nemlo_FTDI_HelloCmd(h, 1, &record), 1);
    EXPECT_EQ(record.byte0, sim::kDefaultHello[0]);
    EXPECT_EQ(record.word2, sim::kDefaultHello[6] | sim::kDefaultHello[7] << 8);
    std::uint16_t value = 0;
    EXPECT_EQ(Nemlo_FTDI_Measure(h, 1, &value), 1);
    EXPECT_EQ(value, 0x0FED);
    EXPECT_EQ(Nemlo_FTDI_WriteParameter(h, 1, NEMLO_PARAMETER_CODE(0x40, 2), 0x0102), 1);
    std::int32_t parameter = 0;
    EXPECT_EQ(Nemlo_FTDI_ReadParameter(h, 1, NEMLO_PARAMETER_CODE(0x40, 2), &parameter), 1);
    EXPECT_EQ(parameter, 0x0102);

    mark();
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
    EXPECT_EQ(trace(), (Trace{"CloseHandle"}));
}

TEST_F(UsbExports, HandleZero) {
    HelloRecord record{};
    EXPECT_EQ(Nemlo_FTDI_HelloCmd(nullptr, 1, &record), 0);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(nullptr), 0);
    EXPECT_EQ(ftdouble_call_count(), 0u);

    // The raw command alone hands it on, and the vendor refuses it.
    const std::uint8_t request[] = {0x01, 0x86};
    std::uint8_t reply[4];
    std::uint32_t reply_length = 4;
    EXPECT_EQ(Nemlo_FTDI_CustomCmd(nullptr, request, 2, reply, &reply_length), 0);
    ASSERT_GT(ftdouble_call_count(), 0u);
    for (const FtDoubleCall& c : double_calls()) {
        EXPECT_EQ(c.handle, nullptr);
        EXPECT_EQ(c.result, 0);
    }
}

TEST_F(UsbExports, UnknownBridge) {
    const DeviceHandle sentinel = reinterpret_cast<DeviceHandle>(0x5151);
    DeviceHandle h = sentinel;
    EXPECT_EQ(Nemlo_FTDI_OpenPort("No Such Bridge", 9600, &h), 0);
    EXPECT_EQ(h, sentinel);
}

}  // namespace
}  // namespace nemlo::test
