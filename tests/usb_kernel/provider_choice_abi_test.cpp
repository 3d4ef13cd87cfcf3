// The shared library's own choice of USB backend on Linux without the
// vendor's library: the kernel's driver. Through the exports alone (this
// program has none of the library's code of its own), not linked to the
// D2XX double, which is not on its library path either.
#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "Nemlo.h"
#include "support/descriptors.h"

namespace nemlo::test {
namespace {

// Where the vendor's library is installed it is rightly the one chosen, and
// there is nothing to test here.
bool vendor_library_installed() { return ::dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL) != nullptr; }

TEST(UsbProviderChoice, TheSharedLibraryUsesTheKernelDriverToo) {
    if (vendor_library_installed()) GTEST_SKIP() << "libftd2xx.so is installed here";
    const std::size_t before = open_descriptors();
    // Nothing on this machine has this product string.
    const DeviceHandle sentinel = reinterpret_cast<DeviceHandle>(0x5151);
    DeviceHandle h = sentinel;
    EXPECT_EQ(Nemlo_FTDI_OpenPort("Nemlo test bridge that is not there", 9600, &h), 0);
    EXPECT_EQ(h, sentinel);

    // A backend is there: close hands a handle on to it (and reports 1),
    // where without any backend it would return 0. This one names the
    // highest descriptor, which no process has open.
    const auto never_open = reinterpret_cast<DeviceHandle>(std::uintptr_t{INT_MAX} + 1);
    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(Nemlo_FTDI_HelloCmd(never_open, 1, &record), 0);
    EXPECT_EQ(record.byte0, 0xEE);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(never_open), 1);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(NEMLO_INVALID_HANDLE), 0);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(nullptr), 0);
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace nemlo::test
