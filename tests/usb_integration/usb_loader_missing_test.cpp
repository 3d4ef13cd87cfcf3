// Without the vendor's library: this executable is deliberately not linked
// to the D2XX double, and nothing puts it on the library path. The USB
// family then falls back to the kernel's driver on Linux (and is absent
// elsewhere); either way no bridge answers here, every USB export fails
// with 0 and touches nothing, and the serial family works as ever.
#include <dlfcn.h>

#include <cstring>
#include <string>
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

// The ten functions every USB call needs, one left out in turn: the loader
// refuses each such library (a null function would be called at the first
// open), and takes the one that has them all.
TEST(UsbLoaderMissing, EachOfTheTenFunctionsMissingInTurnIsRefused) {
    const char* const names[] = {"FT_W32_CreateFile",   "FT_W32_CloseHandle",     "FT_W32_ReadFile",
                                 "FT_W32_WriteFile",    "FT_W32_GetCommState",    "FT_W32_SetCommState",
                                 "FT_W32_SetCommTimeouts", "FT_W32_SetupComm",    "FT_W32_PurgeComm",
                                 "FT_W32_SetCommMask"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string file =
            std::string(NEMLO_TEST_D2XX_STUB_WITHOUT_PREFIX) + name + NEMLO_TEST_D2XX_STUB_WITHOUT_SUFFIX;
        const d2xx::Library library = d2xx::open_library(file.c_str());
        ASSERT_NE(library, nullptr) << ::dlerror();
        ASSERT_EQ(d2xx::find_symbol(library, name), nullptr);
        d2xx::Functions functions{};
        std::memset(&functions, 0xA5, sizeof functions);
        const d2xx::Functions before = functions;
        EXPECT_FALSE(d2xx::resolve_functions(library, functions));
        EXPECT_EQ(std::memcmp(&functions, &before, sizeof functions), 0);
        ::dlclose(library);
    }
    const d2xx::Library complete = d2xx::open_library(NEMLO_TEST_D2XX_STUB_COMPLETE);
    ASSERT_NE(complete, nullptr) << ::dlerror();
    d2xx::Functions functions{};
    EXPECT_TRUE(d2xx::resolve_functions(complete, functions));
    EXPECT_NE(functions.set_comm_mask, nullptr);
    ::dlclose(complete);
}

// A library that needs a symbol nothing provides is refused when it loads,
// not found out at its first call.
TEST(UsbLoaderMissing, ALibraryWithAnUnresolvedSymbolDoesNotLoad) {
    const d2xx::Library library = d2xx::open_library(NEMLO_TEST_D2XX_STUB_UNRESOLVED);
    EXPECT_EQ(library, nullptr);
    if (library != nullptr) ::dlclose(library);
    // Not for want of the file: loaded lazily, it is there.
    void* lazy = ::dlopen(NEMLO_TEST_D2XX_STUB_UNRESOLVED, RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lazy, nullptr) << ::dlerror();
    ::dlclose(lazy);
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
