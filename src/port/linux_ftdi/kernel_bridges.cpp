// The kernel backend's list of bridges, for the project's tools: the same
// bus the open searches, in the same natural order, with what sysfs says
// of each bridge's USB device. Unlike the open it allocates freely.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "port/linux_ftdi/kernel_ftdi_port.h"

namespace nemlo {
namespace {

namespace fs = std::filesystem;

constexpr char kTtyPrefix[] = "ttyUSB";

// "ttyUSB12" -> 12; nullopt for any other name, leading zeros included.
std::optional<unsigned long> tty_key(const std::string& name) {
    const std::string prefix = kTtyPrefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoul(digits);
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

std::vector<std::string> ttys_in_natural_order(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (tty_key(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return *tty_key(a) < *tty_key(b); });
    return names;
}

}  // namespace

// Each ttyUSBn of the usb-serial bus, its USB device two levels above the
// link's target.
std::vector<UsbBridge> KernelFtdiPort::bridges() const {
    std::vector<UsbBridge> bridges;
    if (sysfs_root_ == nullptr || dev_root_ == nullptr) return bridges;
    const fs::path devices = fs::path(sysfs_root_) / "bus/usb-serial/devices";
    for (const std::string& name : ttys_in_natural_order(devices)) {
        std::error_code error;
        const fs::path tty = fs::canonical(devices / name, error);
        if (error) continue;
        const fs::path usb = tty.parent_path().parent_path();
        const std::optional<std::string> product = attribute(usb / "product");
        // Without a product string no description finds it.
        if (!product) continue;
        UsbBridge bridge{*product, attribute(usb / "serial"), std::nullopt, (fs::path(dev_root_) / name).string()};
        const auto vendor = attribute(usb / "idVendor");
        const auto product_id = attribute(usb / "idProduct");
        if (vendor && product_id) bridge.id = *vendor + ":" + *product_id;
        bridges.push_back(std::move(bridge));
    }
    return bridges;
}

}  // namespace nemlo
