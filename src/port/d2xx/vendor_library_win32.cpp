// Windows: ftd2xx.dll from the application's folder or the system folder
// only. The current directory (and the rest of the default search path) is
// never searched, so a planted DLL next to a document cannot be loaded.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "port/d2xx/vendor_library.h"

namespace nemlo::d2xx {

Library open_vendor_library() noexcept {
    // Where these flags are unknown (Windows 7 without KB2533623) the call
    // fails with ERROR_INVALID_PARAMETER; the USB family then stays
    // unavailable rather than falling back to the unsafe default search.
    return ::LoadLibraryExW(L"ftd2xx.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Symbol find_symbol(Library library, const char* name) noexcept {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Symbol>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace nemlo::d2xx
