// The version on Windows: nemlo.exe links the operations in, so the module
// that holds them (GetModuleFileName) is the program itself, and the version
// is the one its copy was built as; a Nemlo.dll holding them says its own.
#include <string>

#include "tools_api/operations.h"
#include "tools_api/version.h"

namespace nemlo::tools {

std::string library_version() {
    // Any function of the operations will do: they all live in one object.
    const std::string loaded = version_of_library_holding(reinterpret_cast<const void*>(kSerialFamily.hello));
    return loaded.empty() ? std::string(NEMLO_CORE_VERSION) : loaded;
}

}  // namespace nemlo::tools
