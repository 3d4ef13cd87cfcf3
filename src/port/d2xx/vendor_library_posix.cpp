// Linux and macOS: the dynamic loader's own search (LD_LIBRARY_PATH or
// DYLD_LIBRARY_PATH, the cache, the system folders) finds the vendor's
// library; one already loaded under that name is reused.
#include <dlfcn.h>

#include "port/d2xx/vendor_library.h"

namespace nemlo::d2xx {

#if defined(__APPLE__)
inline constexpr const char* kLibraryName = "libftd2xx.dylib";
#else
inline constexpr const char* kLibraryName = "libftd2xx.so";
#endif

Library open_library(const char* file) noexcept {
    // Every symbol resolved now: a library missing one of its own
    // dependencies fails here, not in the middle of an exchange. Local, so
    // its names never satisfy other libraries' lookups.
    return ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

Library open_vendor_library() noexcept { return open_library(kLibraryName); }

Symbol find_symbol(Library library, const char* name) noexcept {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<Symbol>(::dlsym(library, name));
}

}  // namespace nemlo::d2xx
