// Nemlo.dll's PortLock outlives the modules around it: a plug-in that
// links the import library and has no DllMain of its own is loaded and
// freed, and another module's attach and detach reach Nemlo.dll's exported
// DllMain (as an import library that carried it would have them do), while
// one thread holds PortLock through a long exchange. A second thread's call
// must still wait for it. The port's name comes in NEMLO_TEST_PORT; the
// sensor runs at address 1 with --value 4660.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "Nemlo.h"

namespace {

constexpr std::int32_t kAddress = 1;
constexpr std::int32_t kNobody = 2;
constexpr std::uint16_t kValue = 4660;
constexpr std::uint32_t kBaud = 9600;

// Thread A asks nobody for a hello record and holds PortLock until the
// read times out (100 ms + 16 x 50 ms); `meanwhile` runs once A is well
// inside (300 ms on), then thread B asks the sensor for a measurement,
// which must wait for A's exchange to end. Without PortLock B would be
// done long before A.
void expect_lock_held_across(const std::function<void()>& meanwhile) {
    const char* name = std::getenv("NEMLO_TEST_PORT");
    ASSERT_NE(name, nullptr) << "NEMLO_TEST_PORT is not set";
    DeviceHandle handle = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(name, kBaud, &handle), 1) << name;
    ASSERT_TRUE(::PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR));

    std::atomic<int> order{0};
    int a_done = 0;
    int b_done = 0;
    std::thread a([&] {
        HelloRecord record;
        EXPECT_EQ(Nemlo_HelloCmd(handle, kNobody, &record), 0);
        a_done = ++order;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    meanwhile();
    std::uint16_t value = 0;
    std::thread b([&] {
        EXPECT_EQ(Nemlo_Measure(handle, kAddress, &value), 1);
        b_done = ++order;
    });
    a.join();
    b.join();
    EXPECT_EQ(value, kValue);
    EXPECT_EQ(a_done, 1) << "the measurement ended before the exchange holding PortLock";
    EXPECT_EQ(b_done, 2);
    EXPECT_EQ(Nemlo_ClosePort(handle), 1);
}

TEST(PortLock, HoldsWhileAPluginWithoutDllMainIsLoadedAndFreed) {
    expect_lock_held_across([] {
        const HMODULE plugin = ::LoadLibraryA("nemlo_plugin.dll");
        ASSERT_NE(plugin, nullptr) << ::GetLastError();
        using CloseNothing = std::int32_t (*)();
        const auto close_nothing = reinterpret_cast<CloseNothing>(
            reinterpret_cast<void (*)()>(::GetProcAddress(plugin, "nemlo_plugin_close_nothing")));
        ASSERT_NE(close_nothing, nullptr);
        EXPECT_EQ(close_nothing(), 0);
        ASSERT_TRUE(::FreeLibrary(plugin));
    });
}

TEST(PortLock, HoldsWhenTheLoadHookIsCalledForAnotherModule) {
    expect_lock_held_across([] {
        const HMODULE nemlo = ::GetModuleHandleA("Nemlo.dll");
        ASSERT_NE(nemlo, nullptr);
        using Hook = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
        const auto hook = reinterpret_cast<Hook>(reinterpret_cast<void (*)()>(::GetProcAddress(nemlo, "DllMain")));
        ASSERT_NE(hook, nullptr) << "DllMain is not in Nemlo.dll's export table";
        const HINSTANCE self = ::GetModuleHandleA(nullptr);
        EXPECT_TRUE(hook(self, DLL_PROCESS_DETACH, nullptr));
        EXPECT_TRUE(hook(self, DLL_PROCESS_ATTACH, nullptr));
    });
}

}  // namespace
