// Which USB backend a process gets on Linux when the vendor's library does
// not load: this executable is not linked to the D2XX double and nothing
// puts it on the library path, so the kernel's driver is used, chosen once
// for the whole process. (tests/usb_integration has the other half: with
// the double loadable, the vendor's library is used.)
#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Nemlo.h"
#include "fake_system.h"
#include "port/linux_ftdi/kernel_ftdi_port.h"
#include "port/port.h"

namespace nemlo::test {
namespace {

// Where the vendor's library is installed it is rightly the one chosen, and
// there is nothing to test here.
bool vendor_library_installed() { return ::dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL) != nullptr; }

TEST(UsbProviderChoice, WithoutTheVendorsLibraryEveryThreadGetsTheKernelDriver) {
    if (vendor_library_installed()) GTEST_SKIP() << "libftd2xx.so is installed here";
    std::vector<Port*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = usb_port(); });
    for (std::thread& t : threads) t.join();
    for (Port* p : seen) EXPECT_EQ(p, &kernel_usb_port());
}

#if defined(NEMLO_TEST_D2XX_DOUBLE)
TEST(UsbProviderChoice, TheChoiceIsMadeOncePerProcess) {
    if (vendor_library_installed()) GTEST_SKIP() << "libftd2xx.so is installed here";
    ASSERT_EQ(usb_port(), &kernel_usb_port());
    // The vendor's library turning up later (the double, soname
    // libftd2xx.so, loaded by path) does not change the answer.
    void* late = ::dlopen(NEMLO_TEST_D2XX_DOUBLE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(late, nullptr) << ::dlerror();
    EXPECT_EQ(usb_port(), &kernel_usb_port());
    ::dlclose(late);
}
#endif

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
