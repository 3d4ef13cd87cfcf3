#include "purge_hook.h"

#include <cstring>
#include <mutex>

namespace nemlo::test {
namespace {

using PurgeCommFn = BOOL(WINAPI*)(HANDLE, DWORD);

PurgeCommFn g_real = nullptr;
std::mutex g_mutex;
std::vector<DWORD> g_flags;

BOOL WINAPI recording_purge(HANDLE handle, DWORD flags) {
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_flags.push_back(flags);
    }
    return g_real(handle, flags);
}

template <typename T>
T* at(BYTE* base, DWORD offset) {
    return reinterpret_cast<T*>(base + offset);
}

}  // namespace

bool record_purges_of(HMODULE module) {
    if (module == nullptr) return false;
    BYTE* const base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = at<const IMAGE_NT_HEADERS>(base, static_cast<DWORD>(dos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;
    for (auto* d = at<IMAGE_IMPORT_DESCRIPTOR>(base, imports.VirtualAddress); d->Name != 0; ++d) {
        if (::lstrcmpiA(at<const char>(base, d->Name), "kernel32.dll") != 0) continue;
        auto* name = at<IMAGE_THUNK_DATA>(base, d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk);
        auto* slot = at<IMAGE_THUNK_DATA>(base, d->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) continue;
            const auto* by_name = at<const IMAGE_IMPORT_BY_NAME>(base, static_cast<DWORD>(name->u1.AddressOfData));
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), "PurgeComm") != 0) continue;
            DWORD old = 0;
            if (!::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old)) return false;
            if (g_real == nullptr) g_real = reinterpret_cast<PurgeCommFn>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&recording_purge);
            (void)::VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

std::vector<DWORD> take_recorded_purges() {
    const std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<DWORD> flags;
    flags.swap(g_flags);
    return flags;
}

}  // namespace nemlo::test
