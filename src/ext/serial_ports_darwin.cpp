// macOS: every serial port has a call-out node /dev/cu.NAME, the one a
// program that starts the conversation opens.
#include <algorithm>
#include <filesystem>

#include "ext/port_list.h"

namespace nemlo {

std::vector<ListedPort> list_serial_ports(const PortRoots& roots) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(roots.dev, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("cu.", 0) == 0) names.push_back(it->path().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<ListedPort> ports;
    for (std::string& name : names) ports.push_back({ListedPort::Kind::serial, std::move(name), {}});
    return ports;
}

}  // namespace nemlo
