// Without the vendor's library: this executable is deliberately not linked
// to the D2XX double, and nothing puts it on the library path. The USB
// family then falls back to the kernel's driver on Linux (and is absent
// elsewhere); either way no bridge answers here, every USB export fails
// with 0 and touches nothing, and the serial family works as ever.
#include <dlfcn.h>

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "port/d2xx/d2xx_port.h"
#include "port/port.h"
#if defined(__linux__)
#include "port/linux_ftdi/kernel_ftdi_port.h"
#endif
#include "sensor_server.h"
#include "serial/operations.h"

namespace nemlo::test {
namespace {

// What usb_port() answers when the vendor's library is not there.
Port* without_vendor_library() {
#if defined(__linux__)
    return &kernel_usb_port();
#else
    return nullptr;
#endif
}

TEST(UsbLoaderMissing, EveryThreadGetsTheSameFallback) {
    std::vector<Port*> seen(8, reinterpret_cast<Port*>(1));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = usb_port(); });
    for (std::thread& t : threads) t.join();
    for (Port* p : seen) EXPECT_EQ(p, without_vendor_library());
}

TEST(UsbLoaderMissing, LoadedOncePerProcess) {
    ASSERT_EQ(usb_port(), without_vendor_library());
    // The library turning up later (here: the double, soname libftd2xx.so,
    // loaded by path) does not change the answer; the first one stands.
    void* late = ::dlopen(NEMLO_TEST_D2XX_DOUBLE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(late, nullptr) << ::dlerror();
    EXPECT_EQ(usb_port(), without_vendor_library());
    ::dlclose(late);
}

TEST(UsbLoaderMissing, ALibraryWithoutAllTenFunctionsIsRefused) {
    void* partial = ::dlopen(NEMLO_TEST_D2XX_PARTIAL, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(partial, nullptr) << ::dlerror();
    ASSERT_NE(::dlsym(partial, "FT_W32_CreateFile"), nullptr);
    ASSERT_EQ(::dlsym(partial, "FT_W32_SetCommMask"), nullptr);

    d2xx::Functions functions{};
    std::memset(&functions, 0xA5, sizeof functions);
    d2xx::Functions before = functions;
    EXPECT_FALSE(d2xx::resolve_functions(partial, functions));
    EXPECT_EQ(std::memcmp(&functions, &before, sizeof functions), 0);
    EXPECT_FALSE(d2xx::resolve_functions(nullptr, functions));
    ::dlclose(partial);
}

TEST(UsbLoaderMissing, SerialFamilyStillWorks) {
    sim::SensorServer sensor;
    sensor.model().set_fixed_value(0x4321);

    // Through the operations with the platform's port (the shared
    // library's exports: usb_loader_missing_abi_test.cpp).
    Handle h = nullptr;
    ASSERT_EQ(serial::open_port(serial_port(), sensor.path().c_str(), 9600, &h), 1);
    std::uint16_t value = 0;
    EXPECT_EQ(serial::measure(serial_port(), h, 1, &value), 1);
    EXPECT_EQ(value, 0x4321);
    EXPECT_EQ(serial::close_port(serial_port(), h), 1);
}

}  // namespace
}  // namespace nemlo::test
