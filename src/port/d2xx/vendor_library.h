// Finding the vendor's library at run time: the one piece of the USB
// backend that differs between operating systems (one small file each).
#pragma once

namespace nemlo::d2xx {

// A loaded library (an HMODULE, or what dlopen returned).
using Library = void*;
// An exported function of unknown type; void (*)() converts to and from
// every function pointer type without a cast-function-type warning.
using Symbol = void (*)();

// Loads the vendor's library from the places the platform allows (see the
// per-OS file). Null when it is not there. Never unloaded: the process keeps
// the functions for its whole life.
Library open_vendor_library() noexcept;

#if !defined(_WIN32)
// What open_vendor_library does with the vendor's name, for any name or
// path: null also when the library needs a symbol nothing provides.
Library open_library(const char* file) noexcept;
#endif

// The exported function `name`, or null.
Symbol find_symbol(Library library, const char* name) noexcept;

}  // namespace nemlo::d2xx
