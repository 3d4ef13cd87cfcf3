// Windows: the serial ports as Device Manager and terminal programs list
// them, from the registry's SERIALCOMM key, joined with the COMn names among
// the system's DOS device names (each leads to a \Device\... of a serial
// driver), which also cover a port whose driver enters none.
// The registry's functions are advapi32's: it is loaded for the listing
// alone and freed again, so the DLL imports nothing but kernel32.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ext/com_port_list.h"
#include "ext/port_list.h"

namespace nemlo {
namespace {

std::string utf8(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

// A REG_SZ's characters up to its first NUL: the data need not end in one,
// and may hold several.
std::size_t string_length(const std::vector<wchar_t>& data, DWORD bytes) {
    const std::size_t chars = bytes / sizeof(wchar_t);
    std::size_t n = 0;
    while (n < chars && data[n] != L'\0') ++n;
    return n;
}

using RegOpenKeyExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using RegEnumValueWFn = LONG(WINAPI*)(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using RegCloseKeyFn = LONG(WINAPI*)(HKEY);

// void (*)() converts to and from every function pointer type without a
// cast-function-type warning.
template <typename Fn>
Fn function(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// The ports the serial drivers entered under SERIALCOMM; none when the key
// is not there (no driver has entered one) or cannot be read.
std::vector<ComName> registry_ports() {
    // From the system folder only (where the flag is unknown, Windows 7
    // without KB2533623, the DOS names alone are listed).
    const HMODULE advapi = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (advapi == nullptr) return {};
    std::vector<ComName> ports;
    const auto open_key = function<RegOpenKeyExWFn>(advapi, "RegOpenKeyExW");
    const auto enum_value = function<RegEnumValueWFn>(advapi, "RegEnumValueW");
    const auto close_key = function<RegCloseKeyFn>(advapi, "RegCloseKey");
    HKEY key = nullptr;
    if (open_key != nullptr && enum_value != nullptr && close_key != nullptr &&
        open_key(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        // A value's name is at most 16383 characters; its data here a short
        // name, grown for once should a driver have entered a long one.
        std::vector<wchar_t> name(16384);
        std::vector<wchar_t> data(256);
        // Bounded, should values come and go meanwhile.
        for (DWORD index = 0; index < 4096;) {
            DWORD name_chars = static_cast<DWORD>(name.size());
            DWORD type = 0;
            DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            const LONG rc = enum_value(key, index, name.data(), &name_chars, nullptr, &type,
                                       reinterpret_cast<BYTE*>(data.data()), &bytes);
            if (rc == ERROR_MORE_DATA && data.size() < 32768) {
                data.resize(32768);
                continue;
            }
            if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;  // ERROR_NO_MORE_ITEMS, or a failure
            ++index;
            if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
            ports.push_back({utf8(data.data(), string_length(data, bytes)), utf8(name.data(), name_chars)});
        }
        close_key(key);
    }
    ::FreeLibrary(advapi);
    return ports;
}

// The COMn names among the DOS device names, with the device each leads to.
std::vector<ComName> dos_ports() {
    // The whole list of names, grown until it fits.
    std::vector<char> names(16384);
    for (;;) {
        const DWORD n = ::QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
        if (n != 0) break;
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 24)) return {};
        names.resize(names.size() * 2);
    }
    std::vector<ComName> ports;
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
        if (com_number(name) == 0) continue;
        char target[512] = "";
        const DWORD n = ::QueryDosDeviceA(name, target, sizeof target);
        ports.push_back({name, n != 0 ? target : ""});
    }
    return ports;
}

}  // namespace

std::vector<ListedPort> list_serial_ports(const PortRoots&) { return join_com_ports(registry_ports(), dos_ports()); }

}  // namespace nemlo
