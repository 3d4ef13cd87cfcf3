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
