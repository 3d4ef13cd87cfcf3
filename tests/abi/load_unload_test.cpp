// Loading the library and unloading it again, without a call and after
// calls that find nothing to talk to, leaves the process as it was: no
// descriptor, no thread.
#include <dirent.h>
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Nemlo.h"

namespace {

// Takes a baseline of the process's open descriptors and threads, then loads and unloads the
// library three times and compares a fresh snapshot with that baseline after each unload.
int entries(const char* dir) {
    int n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

struct ProcessState {
    // The count includes ".", ".." and the descriptor opendir itself holds, an equal surplus in
    // both snapshots, so only differences mean anything. Initialisers run at construction, so
    // declaring a ProcessState takes the snapshot.
    int descriptors = entries("/proc/self/fd");
    int threads = entries("/proc/self/task");
};

TEST(LoadUnload, LeavesNothingBehind) {
    const ProcessState before;
    for (int round = 0; round < 3; ++round) {
        void* library = ::dlopen(NEMLO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        // Round 0 unloads without a call, so a leak from loading alone shows there; rounds 1 and 2
        // add the failing calls.
        if (round > 0) {
            using OpenPort = int32_t (*)(const char*, uint32_t, DeviceHandle*);
            using Measure = int32_t (*)(DeviceHandle, int32_t, uint16_t*);
            auto open_port = reinterpret_cast<OpenPort>(::dlsym(library, "Nemlo_OpenPort"));
            auto usb_open_port = reinterpret_cast<OpenPort>(::dlsym(library, "Nemlo_FTDI_OpenPort"));
            auto measure = reinterpret_cast<Measure>(::dlsym(library, "Nemlo_Measure"));
            ASSERT_NE(open_port, nullptr);
            ASSERT_NE(usb_open_port, nullptr);
            ASSERT_NE(measure, nullptr);
            DeviceHandle h = nullptr;
            EXPECT_EQ(open_port("/nonexistent/port", 9600, &h), 0);
            EXPECT_EQ(usb_open_port("no such bridge", 9600, &h), 0);
            std::uint16_t value = 0;
            EXPECT_EQ(measure(NEMLO_INVALID_HANDLE, 1, &value), 0);
        }
        ASSERT_EQ(::dlclose(library), 0);
        // Must follow dlclose, since whatever the library releases on unloading would otherwise
        // still count.
        const ProcessState after;
        EXPECT_EQ(after.descriptors, before.descriptors) << "round " << round;
        EXPECT_EQ(after.threads, before.threads) << "round " << round;
    }
}

}  // namespace
