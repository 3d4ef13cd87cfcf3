// Which USB backend a process gets on Linux when the vendor's library does
// not load: this executable is not linked to the D2XX double and nothing
// puts it on the library path, so the kernel's driver is used, chosen once
// for the whole process. (provider_choice_abi_test.cpp shows the same
// through the shared library; tests/usb_integration has the other half:
// with the double loadable, the vendor's library is used.)
#include <dlfcn.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nemlo::test
