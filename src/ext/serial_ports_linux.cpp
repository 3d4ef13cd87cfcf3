// Linux: the serial ports are the terminal nodes ttyS*, ttyUSB* and ttyACM*
// under /dev, the ttyS ones only where sysfs says a UART is behind them, and
// udev's /dev/serial/by-id links name them again.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "ext/port_list.h"

namespace nemlo {
namespace {

namespace fs = std::filesystem;

// The families of names listed, in this order, each by number.
constexpr std::array<const char*, 3> kPortPrefixes = {"ttyS", "ttyUSB", "ttyACM"};

// "ttyUSB12" -> (1, 12); nullopt for any other name, leading zeros included.
std::optional<std::pair<std::size_t, unsigned long>> port_key(const std::string& name) {
    for (std::size_t rank = 0; rank < kPortPrefixes.size(); ++rank) {
        const std::string prefix = kPortPrefixes[rank];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        return std::make_pair(rank, std::stoul(digits));
    }
    return std::nullopt;
}

// A sysfs attribute without its newline; nullopt when missing.
std::optional<std::string> attribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::string value = text.str();
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::vector<ListedPort> list_serial_ports(const PortRoots& roots) {
    const fs::path dev = roots.dev;
    const fs::path sysfs = roots.sysfs;
    std::vector<std::string> names = names_in(dev);
    std::erase_if(names, [](const std::string& n) { return !port_key(n); });
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return *port_key(a) < *port_key(b); });

    std::vector<ListedPort> ports;
    for (const std::string& name : names) {
        // Every PC has ttyS0 to ttyS31 whether or not a UART is behind
        // them; the serial core reports type 0 for the empty ones.
        if (name.starts_with("ttyS") && attribute(sysfs / "class/tty" / name / "type") == "0") continue;
        ports.push_back({ListedPort::Kind::serial, (dev / name).string(), {}});
    }
    // udev's by-id names are links to the nodes; compared by what they
    // lead to, not by how the link is spelt.
    std::vector<std::string> by_id = names_in(dev / "serial/by-id");
    std::sort(by_id.begin(), by_id.end());
    for (ListedPort& port : ports) {
        struct stat target {};
        if (::stat(port.name.c_str(), &target) != 0) continue;
        for (const std::string& name : by_id) {
            const std::string link = (dev / "serial/by-id" / name).string();
            struct stat linked {};
            if (::stat(link.c_str(), &linked) != 0 || !same_file(linked, target)) continue;
            if (!port.detail.empty()) port.detail += '\t';
            port.detail += link;
        }
    }
    return ports;
}

}  // namespace nemlo
