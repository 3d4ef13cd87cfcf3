// Which libnemlo holds an address, apart from the operations: a program
// that loads the shared library links this alone, and none of the library's
// code with it.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tools_api/version.h"

namespace nemlo::tools {

std::string version_of_library_file(const std::string& file_name) {
    const std::string prefix = "libnemlo.so.";
    if (file_name.compare(0, prefix.size(), prefix) != 0 || file_name.size() == prefix.size()) return {};
    const std::string version = file_name.substr(prefix.size());
    bool digit_before = false;
    for (const char c : version) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            digit_before = false;
        } else {
            return {};
        }
    }
    return digit_before ? version : std::string();
}

std::string version_of_library_holding(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) return {};
    const std::string path = resolved;
    return version_of_library_file(path.substr(path.find_last_of('/') + 1));
}

}  // namespace nemlo::tools
