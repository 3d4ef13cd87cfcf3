// Nemlo.dll without the vendor's library in the application's folder. The
// D2XX double, as ftd2xx.dll, is in the current directory instead (the test
// runs there, see CMakeLists.txt) and on PATH: places the default DLL search
// looks in and Nemlo.dll must not. The USB family then fails every call, and
// the serial family still reaches the sensor on the COM port named in
// NEMLO_TEST_PORT (address 1, the settings below).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Nemlo.h"

namespace {

constexpr std::int32_t kAddress = 1;
constexpr std::uint16_t kValue = 4660;  // 0x1234, --value
// --hello A1B2C3D4E5F60718
constexpr HelloRecord kHello = {0xA1, 0xB2, 0xD4C3, 0xF6E5, 0x1807};
constexpr const char* kDescription = "Nemlo Sensor USB A";

std::wstring current_directory() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, path);
    return std::wstring(path, n);
}

std::wstring program_folder() {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/"));
}

bool same_folder(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool file_exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(D2xxMissing, UsbFamilyFailsWhenOnlyTheUnsafeSearchWouldFindTheLibrary) {
    const std::wstring cwd = current_directory();
    ASSERT_FALSE(same_folder(cwd, program_folder())) << "the test must run outside the program's folder";
    ASSERT_FALSE(file_exists(program_folder() + L"\\ftd2xx.dll"));
    ASSERT_TRUE(file_exists(cwd + L"\\ftd2xx.dll")) << "the double is not in the current directory";
    // PATH as well, read by the default search when it runs.
    std::wstring path(32767, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"PATH", (cwd + L";" + path).c_str()));

    const DeviceHandle sentinel = reinterpret_cast<DeviceHandle>(std::uintptr_t{0x5151});
    DeviceHandle handle = sentinel;
    EXPECT_EQ(Nemlo_FTDI_OpenPort(kDescription, 115200, &handle), 0);
    EXPECT_EQ(handle, sentinel);
    EXPECT_EQ(::GetModuleHandleW(L"ftd2xx.dll"), nullptr) << "Nemlo.dll loaded ftd2xx.dll from outside its places";

    HelloRecord record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(Nemlo_FTDI_HelloCmd(sentinel, kAddress, &record), 0);
    EXPECT_EQ(record.byte0, 0xEE);
    EXPECT_EQ(record.word2, 0xEEEE);
    std::uint16_t value = 0xBEEF;
    EXPECT_EQ(Nemlo_FTDI_Measure(sentinel, kAddress, &value), 0);
    EXPECT_EQ(value, 0xBEEF);
    const std::uint8_t request[2] = {kAddress, 0x81};
    std::uint8_t reply[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t length = 4;
    EXPECT_EQ(Nemlo_FTDI_CustomCmd(nullptr, request, 2, reply, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(reply[0], 0xEE);
    EXPECT_EQ(Nemlo_FTDI_ClosePort(sentinel), 0);

    // The search Nemlo.dll refuses would have found it: the setting above
    // is real. Once the library was missing, it stays missing for the
    // process, even with a module of that name loaded now.
    const HMODULE unsafe = ::LoadLibraryW(L"ftd2xx.dll");
    ASSERT_NE(unsafe, nullptr) << "the default search did not find the double either";
    EXPECT_EQ(Nemlo_FTDI_OpenPort(kDescription, 115200, &handle), 0);
    EXPECT_EQ(handle, sentinel);
    EXPECT_TRUE(::FreeLibrary(unsafe));
}

TEST(D2xxMissing, SerialFamilyStillAnswers) {
    // After a USB call found no vendor's library.
    DeviceHandle usb = nullptr;
    EXPECT_EQ(Nemlo_FTDI_OpenPort(kDescription, 115200, &usb), 0);
    EXPECT_EQ(usb, nullptr);

    const char* name = std::getenv("NEMLO_TEST_PORT");
    ASSERT_NE(name, nullptr) << "NEMLO_TEST_PORT is not set";
    DeviceHandle handle = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(name, 9600, &handle), 1) << name;
    HelloRecord record{};
    EXPECT_EQ(Nemlo_HelloCmd(handle, kAddress, &record), 1);
    EXPECT_EQ(std::memcmp(&record, &kHello, sizeof record), 0);
    std::uint16_t value = 0;
    EXPECT_EQ(Nemlo_Measure(handle, kAddress, &value), 1);
    EXPECT_EQ(value, kValue);
    EXPECT_EQ(Nemlo_ClosePort(handle), 1);
}

}  // namespace
