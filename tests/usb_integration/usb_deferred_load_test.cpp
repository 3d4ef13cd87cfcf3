// A USB call whose arguments are refused touches nothing, the vendor's
// library included: it is not loaded, and the process's choice of USB
// backend is left to the first call that goes through. Through the shared
// library's exports alone; this program is not linked to the D2XX double,
// which is not on its library path either, and loads it by path only after
// the refused calls.
#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Nemlo.h"
#include "sensor_server.h"

namespace {

struct RefusedCall {
    const char* name;
    std::function<int32_t()> call;
};

std::vector<RefusedCall> refused_calls() {
    static DeviceHandle handle = nullptr;
    static HelloRecord record{};
    static std::uint16_t value = 0;
    static std::int32_t parameter = 0;
    static std::uint8_t bytes[8] = {};
    static std::uint32_t length = 8;
    const DeviceHandle bad = NEMLO_INVALID_HANDLE;
    const DeviceHandle some = reinterpret_cast<DeviceHandle>(0x5151);
    return {
        {"open without a destination", [] { return Nemlo_FTDI_OpenPort("Nemlo Sensor USB A", 9600, nullptr); }},
        {"open without a description", [] { return Nemlo_FTDI_OpenPort(nullptr, 9600, &handle); }},
        {"close -1", [=] { return Nemlo_FTDI_ClosePort(bad); }},
        {"close 0", [] { return Nemlo_FTDI_ClosePort(nullptr); }},
        {"hello 0", [] { return Nemlo_FTDI_HelloCmd(nullptr, 1, &record); }},
        {"hello without a record", [=] { return Nemlo_FTDI_HelloCmd(some, 1, nullptr); }},
        {"measure -1", [=] { return Nemlo_FTDI_Measure(bad, 1, &value); }},
        {"lock result 0", [] { return Nemlo_FTDI_LockResult(nullptr, 1); }},
        {"start stream -1", [=] { return Nemlo_FTDI_StartStream(bad, 1); }},
        {"stop stream 0", [] { return Nemlo_FTDI_StopStream(nullptr, 1); }},
        {"stream result without a destination", [=] { return Nemlo_FTDI_GetStreamMeasure(some, nullptr); }},
        {"read parameter -1", [=] { return Nemlo_FTDI_ReadParameter(bad, 1, 0x0100, &parameter); }},
        {"write parameter of 5 bytes", [=] { return Nemlo_FTDI_WriteParameter(some, 1, 0x0500, 1); }},
        {"read run of 0", [=] { return Nemlo_FTDI_ReadCustomParameter(some, 1, 0, 0, bytes); }},
        {"write run without data", [=] { return Nemlo_FTDI_WriteCustomParameter(some, 1, 0, 1, nullptr); }},
        {"flash save 0", [] { return Nemlo_FTDI_FlushToFlash(nullptr, 1); }},
        {"flash restore -1", [=] { return Nemlo_FTDI_RestoreFromFlash(bad, 1); }},
        {"raw command -1", [=] { return Nemlo_FTDI_CustomCmd(bad, bytes, 2, bytes, &length); }},
        {"raw command without a request", [=] { return Nemlo_FTDI_CustomCmd(some, nullptr, 2, bytes, &length); }},
    };
}

template <class Fn>
Fn control(void* library, const char* name) {
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

TEST(UsbDeferredLoad, RefusedCallsLeaveTheChoiceOfBackendOpen) {
    for (const RefusedCall& c : refused_calls()) EXPECT_EQ(c.call(), 0) << c.name;

    // The vendor's library turns up only now (the double, soname
    // libftd2xx.so): had a refused call looked for it, the choice would be
    // made already, without it, and this open would fail.
    void* vendor = ::dlopen(NEMLO_TEST_D2XX_DOUBLE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(vendor, nullptr) << ::dlerror();
    const auto add_device = control<std::int32_t (*)(const char*, const char*)>(vendor, "ftdouble_add_device");
    const auto reset = control<void (*)()>(vendor, "ftdouble_reset");
    ASSERT_NE(add_device, nullptr);
    ASSERT_NE(reset, nullptr);

    nemlo::sim::SensorServer sensor;
    sensor.model().set_fixed_value(0x0ACE);
    ASSERT_EQ(add_device("Nemlo Sensor USB A", sensor.path().c_str()), 1);
    DeviceHandle h = nullptr;
    ASSERT_EQ(Nemlo_FTDI_OpenPort("Nemlo Sensor USB A", 9600, &h), 1);
    std::uint16_t value = 0;
    EXPECT_EQ(Nemlo_FTDI_Measure(h, 1, &value), 1);
    EXPECT_EQ(value, 0x0ACE);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(h), 1);
    reset();
}

}  // namespace
