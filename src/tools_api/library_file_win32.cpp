// Which Nemlo.dll holds an address, apart from the operations. A DLL's file
// name carries no version: the version record inside the file does.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "tools_api/version.h"

namespace nemlo::tools {
namespace {

// The module's file, whole, however long its path.
std::wstring module_file(HMODULE module) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) return std::wstring(path.data(), n);
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

std::wstring lower(std::wstring text) {
    for (auto& c : text) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return text;
}

// "1.2.0.1" from the file's fixed version record; empty without one.
std::string file_version(const std::wstring& file) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> record(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, record.data())) return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
        length < sizeof *fixed) {
        return {};
    }
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

}  // namespace

std::string version_of_library_file(const std::string& file_name) {
    // Only a shared libnemlo's name says its version; Nemlo.dll's does not.
    (void)file_name;
    return {};
}

std::string version_of_library_holding(const void* address) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    const std::wstring path = module_file(module);
    const std::wstring name = lower(path.substr(path.find_last_of(L"\\/") + 1));
    // The program itself (the operations linked in) is no Nemlo.dll.
    if (name != L"nemlo.dll") return {};
    return file_version(path);
}

}  // namespace nemlo::tools
