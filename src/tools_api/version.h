// The version of the library code a tool runs; not part of the library's
// ABI (see tools_api/README.md).
#pragma once

#include <string>

namespace nemlo::tools {

// Found at run time through the dynamic loader: the object that holds the
// library's operations is asked for its file (dladdr), and a shared
// libnemlo names its version in the file its soname leads to
// (libnemlo.so.1 -> libnemlo.so.1.2.0.1). Where the operations are linked
// into the program itself, the program is that library, and the version is
// the one its copy of them was built as.
std::string library_version();

// The version of the libnemlo that holds `address` (a function of it), from
// the file the dynamic loader loaded it from, its links followed; empty
// when no versioned libnemlo holds it.
std::string version_of_library_holding(const void* address);

// The version in a libnemlo file name: "libnemlo.so.1.2.0.1" -> "1.2.0.1";
// empty for any other name.
std::string version_of_library_file(const std::string& file_name);

}  // namespace nemlo::tools
