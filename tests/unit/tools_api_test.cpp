// The tools' interface: the vendor backend's device list as a tool sees
// it, the null backend's answers, and the version of the library code
// found at run time from the object that holds it.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "port/d2xx/d2xx_port.h"
#include "port/usb_backend.h"
#include "tools_api/version.h"

namespace nemlo::test {
namespace {

// A device list of three: the second one's details cannot be read.
struct FakeDevice {
    const char* description;
    const char* serial;
    std::uint32_t id;
    bool readable;
};
constexpr FakeDevice kDevices[] = {
    {"Nemlo Sensor USB", "FT0001", 0x04036001u, true},
    {"Broken", "FT0002", 0x04036001u, false},
    {"Nemlo Sensor USB", "", 0x04036015u, true},  // open elsewhere: no serial
};
bool g_list_fails = false;

d2xx::Dword create_list(d2xx::Dword* count) {
    if (g_list_fails) return 4;  // FT_IO_ERROR
    *count = sizeof kDevices / sizeof kDevices[0];
    return 0;
}

d2xx::Dword detail(d2xx::Dword index, d2xx::Dword* flags, d2xx::Dword* type, d2xx::Dword* id, d2xx::Dword* location,
                   void* serial, void* description, d2xx::FtHandle* handle) {
    const FakeDevice& d = kDevices[index];
    if (!d.readable) return 1;
    *flags = 0;
    *type = 5;
    *id = d.id;
    *location = 0x11 + index;
    std::strcpy(static_cast<char*>(serial), d.serial);
    std::strcpy(static_cast<char*>(description), d.description);
    *handle = nullptr;
    return 0;
}

TEST(VendorBackendQueries, ListsTheVendorsDevicesInItsOwnOrder) {
    g_list_fails = false;
    const D2xxPort port{d2xx::Functions{}, d2xx::Listing{&create_list, &detail}};
    const std::vector<UsbBridge> bridges = port.bridges();
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(bridges[0].description, "Nemlo Sensor USB");
    EXPECT_EQ(bridges[0].serial, "FT0001");
    EXPECT_EQ(bridges[0].id, "0403:6001");
    EXPECT_EQ(bridges[0].node, std::nullopt);
    EXPECT_EQ(bridges[1].description, "Nemlo Sensor USB");
    EXPECT_EQ(bridges[1].serial, std::nullopt);
    EXPECT_EQ(bridges[1].id, "0403:6015");
    // The vendor's library drives its bridges itself, through no node, and
    // keeps the time-outs set at open.
    EXPECT_EQ(port.device_node("Nemlo Sensor USB"), "");
    EXPECT_FALSE(port.per_call_timeouts());
}

TEST(VendorBackendQueries, ListsNothingWithoutTheListOrWhenItFails) {
    g_list_fails = true;
    EXPECT_TRUE((D2xxPort{d2xx::Functions{}, d2xx::Listing{&create_list, &detail}}.bridges().empty()));
    g_list_fails = false;
    EXPECT_TRUE((D2xxPort{d2xx::Functions{}, d2xx::Listing{&create_list, nullptr}}.bridges().empty()));
    EXPECT_TRUE((D2xxPort{d2xx::Functions{}, d2xx::Listing{nullptr, &detail}}.bridges().empty()));
    EXPECT_TRUE(D2xxPort{d2xx::Functions{}}.bridges().empty());
}

TEST(LibraryVersion, IsReadFromALibnemloFileName) {
    struct Case {
        const char* name;
        const char* version;
    };
    const Case cases[] = {
        {"libnemlo.so.1.2.0.1", "1.2.0.1"},
        {"libnemlo.so.1", "1"},
        {"libnemlo.so.10.0.3", "10.0.3"},
        {"libnemlo.so", ""},
        {"libnemlo.so.", ""},
        {"libnemlo.so.1.", ""},
        {"libnemlo.so..1", ""},
        {"libnemlo.so.1.2a", ""},
        {"libother.so.1.2", ""},
        {"nemlo", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(tools::version_of_library_file(c.name), c.version) << c.name;
}

// The library as a host loads it, from a copy whose file says 9.8.7: the
// version comes from what was loaded, not from what was compiled.
TEST(LibraryVersion, IsThatOfTheLibraryActuallyLoaded) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("nemlo-version-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(NEMLO_LIBRARY_FILE, dir / "libnemlo.so.9.8.7", fs::copy_options::overwrite_existing);
    fs::create_symlink("libnemlo.so.9.8.7", dir / "libnemlo.so.9");
    for (const auto& [file, version] :
         {std::pair<std::string, std::string>{"libnemlo.so.9", "9.8.7"}, {NEMLO_LIBRARY_FILE, NEMLO_PROJECT_VERSION}}) {
        SCOPED_TRACE(file);
        const std::string path = file.find('/') == std::string::npos ? (dir / file).string() : file;
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        void* open_port = ::dlsym(library, "Nemlo_OpenPort");
        ASSERT_NE(open_port, nullptr);
        EXPECT_EQ(tools::version_of_library_holding(open_port), version);
        ::dlclose(library);
    }
    fs::remove_all(dir);
    // This program carries the operations itself: it is that library, at
    // the version its copy was built as.
    EXPECT_EQ(tools::version_of_library_holding(reinterpret_cast<const void*>(&create_list)), "");
    EXPECT_EQ(tools::library_version(), NEMLO_PROJECT_VERSION);
}

}  // namespace
}  // namespace nemlo::test
