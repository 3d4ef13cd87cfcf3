// Without the vendor's library, through the shared library's exports alone:
// this program is not linked to the D2XX double, nothing puts it on the
// library path, and it has none of the library's code of its own. Every USB
// export fails with 0 and touches nothing, and the serial family works as
// ever.
#include <cstring>

#include <gtest/gtest.h>

#include "Nemlo.h"
#include "sensor_server.h"

namespace nemlo::test {
namespace {

TEST(UsbLoaderMissing, UsbExportsFailAndStoreNothing) {
    const DeviceHandle sentinel = reinterpret_cast<DeviceHandle>(0x5151);
    DeviceHandle handle = sentinel;
    EXPECT_EQ(Nemlo_FTDI_OpenPort("Nemlo Sensor USB A", 9600, &handle), 0);
    EXPECT_EQ(handle, sentinel);

    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    const HelloRecord untouched = record;
    EXPECT_EQ(Nemlo_FTDI_HelloCmd(sentinel, 1, &record), 0);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
    std::uint16_t value = 0xBEEF;
    EXPECT_EQ(Nemlo_FTDI_Measure(sentinel, 1, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
    std::uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t reply_length = 4;
    const std::uint8_t request[] = {0x01, 0x81};
    EXPECT_EQ(Nemlo_FTDI_CustomCmd(nullptr, request, 2, reply, &reply_length), 0);
    EXPECT_EQ(reply_length, 4u);
    EXPECT_EQ(reply[0], 0xEE);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(nullptr), 0);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(NEMLO_INVALID_HANDLE), 0);
}

TEST(UsbLoaderMissing, SerialFamilyStillWorks) {
    sim::SensorServer sensor;
    // After a USB call made the library look for the vendor's library.
    DeviceHandle usb = nullptr;
    EXPECT_EQ(Nemlo_FTDI_OpenPort("Nemlo Sensor USB A", 9600, &usb), 0);
    DeviceHandle handle = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(sensor.path().c_str(), 9600, &handle), 1);
    HelloRecord record{};
    EXPECT_EQ(Nemlo_HelloCmd(handle, 1, &record), 1);
    EXPECT_EQ(record.byte0, sim::kDefaultHello[0]);
    EXPECT_EQ(record.word1, sim::kDefaultHello[4] | sim::kDefaultHello[5] << 8);
    EXPECT_EQ(Nemlo_ClosePort(handle), 1);
}

}  // namespace
}  // namespace nemlo::test
