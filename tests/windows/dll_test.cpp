// Nemlo.dll as an application loads it: the load hook, the version record
// read through the version API, the calls refused before any port is
// touched, and the list of COM ports. Only the public headers and the import
// library are used.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>
#include <winver.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Nemlo.h"
#include "NemloExt.h"
#include "nemlo_project_version.h"

namespace {

HMODULE nemlo_module() { return ::GetModuleHandleA("Nemlo.dll"); }

std::string module_path(HMODULE module) {
    char path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameA(module, path, MAX_PATH);
    return std::string(path, n);
}

// ---- DllMain ---------------------------------------------------------------

using DllMainFunction = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

TEST(DllMain, IsExportedAndReturnsTrueForEveryReason) {
    const HMODULE module = nemlo_module();
    ASSERT_NE(module, nullptr);
    // Through void (*)(), the one function type any other converts to quietly.
    const auto dll_main =
        reinterpret_cast<DllMainFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "DllMain")));
    ASSERT_NE(dll_main, nullptr);

    EXPECT_EQ(dll_main(module, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(dll_main(module, DLL_THREAD_DETACH, nullptr), TRUE);
    // Detach deletes PortLock and attach makes it anew: the library must
    // serve calls again afterwards.
    EXPECT_EQ(dll_main(module, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(dll_main(module, DLL_PROCESS_ATTACH, nullptr), TRUE);

    // Handle 0 goes on to the port and fails there, with PortLock taken
    // and released on the way: from two threads at once.
    auto calls = [] {
        for (int i = 0; i < 50; ++i) {
            std::uint16_t value = 0xBEEF;
            EXPECT_EQ(Nemlo_Measure(nullptr, 1, &value), 0);
            EXPECT_EQ(value, 0xBEEF);
        }
    };
    std::thread a(calls), b(calls);
    a.join();
    b.join();
}

// ---- Version record --------------------------------------------------------

class VersionRecord : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = module_path(nemlo_module());
        ASSERT_FALSE(path.empty());
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version record in " << path;
        data_.resize(size);
        ASSERT_TRUE(::GetFileVersionInfoA(path.c_str(), 0, size, data_.data()));
    }

    // The string in the record's first (and only) language.
    std::string string_value(const char* name) {
        struct Translation {
            WORD language;
            WORD code_page;
        };
        void* p = nullptr;
        UINT length = 0;
        if (!::VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation", &p, &length) || length < sizeof(Translation))
            return "<no translation>";
        Translation t;
        std::memcpy(&t, p, sizeof t);
        char query[128];
        std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", t.language, t.code_page, name);
        if (!::VerQueryValueA(data_.data(), query, &p, &length) || length == 0) return "<missing>";
        return std::string(static_cast<const char*>(p));
    }

    std::vector<unsigned char> data_;
};

TEST_F(VersionRecord, FixedPartIsTheProjectVersionForADll) {
    void* p = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueA(data_.data(), "\\", &p, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, p, sizeof info);
    EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
    constexpr DWORD kMs = (NEMLO_VERSION_MAJOR << 16) | NEMLO_VERSION_MINOR;
    constexpr DWORD kLs = (NEMLO_VERSION_PATCH << 16) | NEMLO_VERSION_TWEAK;
    EXPECT_EQ(info.dwFileVersionMS, kMs);
    EXPECT_EQ(info.dwFileVersionLS, kLs);
    EXPECT_EQ(info.dwProductVersionMS, kMs);
    EXPECT_EQ(info.dwProductVersionLS, kLs);
    EXPECT_EQ(info.dwFileType, static_cast<DWORD>(VFT_DLL));
}

TEST_F(VersionRecord, TranslationIsUsEnglishUnicode) {
    void* p = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation", &p, &length));
    ASSERT_EQ(length, 4u);
    WORD t[2];
    std::memcpy(t, p, sizeof t);
    EXPECT_EQ(t[0], 0x0409);
    EXPECT_EQ(t[1], 1200);
}

TEST_F(VersionRecord, Strings) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"FileVersion", NEMLO_VERSION_STRING},
        {"ProductVersion", NEMLO_VERSION_STRING},
        {"ProductName", "Nemlo"},
        {"OriginalFilename", "Nemlo.dll"}, {"InternalName", "Nemlo"},
    };
    for (const auto& c : cases) EXPECT_EQ(string_value(c.name), c.value) << c.name;
    const std::string description = string_value("FileDescription");
    EXPECT_NE(description.find("sensor"), std::string::npos) << description;
}

// ---- Refused before any port is touched -------------------------------------

TEST(Refusals, OpenPortStoresNothingOnFailure) {
    const DeviceHandle untouched = reinterpret_cast<DeviceHandle>(std::uintptr_t{0x5A5A});
    DeviceHandle handle = untouched;
    EXPECT_EQ(Nemlo_OpenPort(nullptr, 9600, &handle), 0);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(Nemlo_OpenPort("\\\\.\\COM1", 9600, nullptr), 0);
    // No such port in the prefix: CreateFileA fails.
    EXPECT_EQ(Nemlo_OpenPort("\\\\.\\COM249", 9600, &handle), 0);
    EXPECT_EQ(handle, untouched);
}

TEST(Refusals, ClosePortRefusesTheNeverHandles) {
    EXPECT_EQ(Nemlo_ClosePort(NEMLO_INVALID_HANDLE), 0);
    EXPECT_EQ(Nemlo_ClosePort(nullptr), 0);
}

TEST(Refusals, OperationsOnHandleZeroFailAtThePortAndLeaveResultsAlone) {
    HelloRecord record;
    std::memset(&record, 0xA5, sizeof record);
    const HelloRecord before = record;
    EXPECT_EQ(Nemlo_HelloCmd(nullptr, 1, &record), 0);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);

    std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(Nemlo_ReadCustomParameter(nullptr, 1, 0, 4, data), 0);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[3], 4);

    std::int32_t value = 77;
    EXPECT_EQ(Nemlo_ReadParameter(nullptr, 1, NEMLO_PARAMETER_CODE(0, 2), &value), 0);
    EXPECT_EQ(value, 0);  // cleared first
}

// ---- The COM ports ----------------------------------------------------------

// The port the test prefix declares to Wine (wine-run.sh), which Wine then
// lists as Windows lists its ports: in the registry's SERIALCOMM key and
// among the DOS device names. It is listed whether or not a sensor is
// linked behind it.
TEST(Ports, TheDeclaredComPortIsListedOnceInItsPlaceByNumber) {
    std::uint32_t count = 0;
    ASSERT_EQ(NemloExt_ListPorts(nullptr, 0, &count), 1);
    ASSERT_GT(count, 0u);
    std::vector<NemloExtPort> ports(count + 2);
    std::uint32_t again = 0;
    ASSERT_EQ(NemloExt_ListPorts(ports.data(), static_cast<std::uint32_t>(ports.size()), &again), 1);
    ASSERT_EQ(again, count);
    ports.resize(count);

    const std::string wanted = "\\\\.\\COM" + std::to_string(NEMLO_TEST_LISTED_COM);
    int found = 0;
    unsigned long previous = 0;
    for (const NemloExtPort& port : ports) {
        // No ftd2xx.dll beside this program: serial ports only.
        ASSERT_EQ(port.kind, NEMLOEXT_PORT_SERIAL) << port.name;
        const std::string name = port.name;
        ASSERT_EQ(name.rfind("\\\\.\\COM", 0), 0u) << name;
        const unsigned long number = std::stoul(name.substr(7));
        EXPECT_GT(number, previous) << name << " after COM" << previous;
        previous = number;
        // Its own name, then its device.
        EXPECT_EQ(std::string(port.detail).rfind(name.substr(4) + "\t\\Device\\", 0), 0u) << port.detail;
        if (name == wanted) {
            ++found;
            EXPECT_STREQ(port.detail, ("COM" + std::to_string(NEMLO_TEST_LISTED_COM) + "\t\\Device\\Serial" +
                                       std::to_string(NEMLO_TEST_LISTED_COM - 1))
                                          .c_str());
        }
    }
    EXPECT_EQ(found, 1) << wanted;
}

// A port a driver entered in the registry only, with no DOS device name
// leading to it: listed too. The key is the system's volatile one; the
// entry goes again before the test ends.
TEST(Ports, APortEnteredInTheRegistryOnlyIsListed) {
    const wchar_t* const value = L"\\Device\\NemloDllTestSerial";
    const wchar_t data[] = L"COM48";
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_SET_VALUE, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data), ERROR_SUCCESS);
    std::uint32_t count = 0;
    std::vector<NemloExtPort> ports(64);
    const std::int32_t listed = NemloExt_ListPorts(ports.data(), static_cast<std::uint32_t>(ports.size()), &count);
    ::RegDeleteValueW(key, value);
    ::RegCloseKey(key);
    ASSERT_EQ(listed, 1);
    ports.resize(std::min<std::size_t>(count, ports.size()));
    int found = 0;
    for (const NemloExtPort& port : ports) {
        if (std::string(port.name) != "\\\\.\\COM48") continue;
        ++found;
        EXPECT_STREQ(port.detail, "COM48\t\\Device\\NemloDllTestSerial");
    }
    EXPECT_EQ(found, 1);
}

}  // namespace
