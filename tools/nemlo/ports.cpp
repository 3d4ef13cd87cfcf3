#include "ports.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "commands.h"
#include "json_text.h"

namespace nemlo::cli {
namespace {

namespace fs = std::filesystem;

struct SerialPort {
    std::string path;
    std::vector<std::string> by_id;
};

struct Bridge {
    std::string description;
    std::optional<std::string> serial;
    std::optional<std::string> id;    // "0403:6001"
    std::optional<std::string> port;  // the kernel's /dev/ttyUSBn
};

// The families of serial port names listed, in this order, each by number.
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

std::vector<std::string> in_natural_order(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& n) { return !port_key(n); });
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return *port_key(a) < *port_key(b); });
    return names;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::vector<SerialPort> serial_ports(const PortsRequest& request) {
    const fs::path dev = request.dev_root;
    const fs::path sysfs = request.sysfs_root;
    std::vector<SerialPort> ports;
    for (const std::string& name : in_natural_order(names_in(dev))) {
        // Every PC has ttyS0 to ttyS31 whether or not a UART is behind
        // them; the serial core reports type 0 for the empty ones.
        if (name.starts_with("ttyS") && attribute(sysfs / "class/tty" / name / "type") == "0") continue;
        ports.push_back({(dev / name).string(), {}});
    }
    // udev's by-id names are links to the nodes; compared by what they
    // lead to, not by how the link is spelt.
    std::vector<std::string> by_id = names_in(dev / "serial/by-id");
    std::sort(by_id.begin(), by_id.end());
    for (SerialPort& port : ports) {
        struct stat target {};
        if (::stat(port.path.c_str(), &target) != 0) continue;
        for (const std::string& name : by_id) {
            const std::string link = (dev / "serial/by-id" / name).string();
            struct stat linked {};
            if (::stat(link.c_str(), &linked) == 0 && same_file(linked, target)) port.by_id.push_back(link);
        }
    }
    return ports;
}

// As the library's kernel backend searches: each ttyUSBn of the usb-serial
// bus, its USB device two levels above the link's target.
std::vector<Bridge> kernel_bridges(const PortsRequest& request) {
    const fs::path devices = fs::path(request.sysfs_root) / "bus/usb-serial/devices";
    std::vector<Bridge> bridges;
    for (const std::string& name : in_natural_order(names_in(devices))) {
        if (!name.starts_with("ttyUSB")) continue;
        std::error_code error;
        const fs::path tty = fs::canonical(devices / name, error);
        if (error) continue;
        const fs::path usb = tty.parent_path().parent_path();
        const std::optional<std::string> product = attribute(usb / "product");
        // Without a product string the library cannot find it by description.
        if (!product) continue;
        Bridge bridge{*product, attribute(usb / "serial"), std::nullopt, (fs::path(request.dev_root) / name).string()};
        const auto vendor = attribute(usb / "idVendor");
        const auto product_id = attribute(usb / "idProduct");
        if (vendor && product_id) bridge.id = *vendor + ":" + *product_id;
        bridges.push_back(std::move(bridge));
    }
    return bridges;
}

// The ten functions without which the library does not use the vendor's
// library (see resolve_functions in the library's D2XX backend).
constexpr std::array<const char*, 10> kRequiredFunctions = {
    "FT_W32_CreateFile",   "FT_W32_CloseHandle",     "FT_W32_ReadFile",  "FT_W32_WriteFile", "FT_W32_GetCommState",
    "FT_W32_SetCommState", "FT_W32_SetCommTimeouts", "FT_W32_SetupComm", "FT_W32_PurgeComm", "FT_W32_SetCommMask",
};

// The vendor's library as the library loads it, or null when the library
// would not use it.
void* vendor_library() {
    void* library = ::dlopen("libftd2xx.so", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    for (const char* name : kRequiredFunctions) {
        if (::dlsym(library, name) == nullptr) return nullptr;
    }
    return library;
}

// The vendor's own device list: descriptions as its open by description
// compares them. Devices that another process has open may report empty
// strings.
std::vector<Bridge> vendor_bridges(void* library) {
    using CreateDeviceInfoList = std::uint32_t (*)(std::uint32_t * count);
    using GetDeviceInfoDetail =
        std::uint32_t (*)(std::uint32_t index, std::uint32_t * flags, std::uint32_t * type, std::uint32_t * id,
                          std::uint32_t * location, void* serial, void* description, void** handle);
    const auto create = reinterpret_cast<CreateDeviceInfoList>(::dlsym(library, "FT_CreateDeviceInfoList"));
    const auto detail = reinterpret_cast<GetDeviceInfoDetail>(::dlsym(library, "FT_GetDeviceInfoDetail"));
    std::vector<Bridge> bridges;
    std::uint32_t count = 0;
    if (create == nullptr || detail == nullptr || create(&count) != 0) return bridges;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t flags = 0, type = 0, id = 0, location = 0;
        // The vendor's fields are 16 and 64 bytes; the rest is margin.
        std::array<char, 256> serial{};
        std::array<char, 256> description{};
        void* handle = nullptr;
        if (detail(i, &flags, &type, &id, &location, serial.data(), description.data(), &handle) != 0) continue;
        serial.back() = '\0';
        description.back() = '\0';
        Bridge bridge{description.data(), std::nullopt, std::nullopt, std::nullopt};
        if (serial[0] != '\0') bridge.serial = serial.data();
        char text[16];
        std::snprintf(text, sizeof text, "%04x:%04x", id >> 16, id & 0xFFFFu);
        bridge.id = text;
        bridges.push_back(std::move(bridge));
    }
    return bridges;
}

std::string json_string(const std::string& text) { return common::json_string(text); }

std::string json_value(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
std::string text_value(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }

// Lines are built by appending to one string: GCC 12 at -O3 warns
// (falsely, -Wrestrict) about chains of std::string operator+.
std::vector<std::string> lines(const char* provider, const std::vector<SerialPort>& ports,
                               const std::vector<Bridge>& bridges, bool json) {
    std::vector<std::string> out;
    std::string line;
    if (json) {
        line.append(json_result("\"provider\":" + json_string(provider)));
    } else {
        line.append("provider\t").append(provider);
    }
    out.push_back(line);
    for (const SerialPort& port : ports) {
        line.clear();
        if (json) {
            std::string fields = "\"port\":";
            fields.append(json_string(port.path)).append(",\"by_id\":[");
            for (std::size_t i = 0; i < port.by_id.size(); ++i) {
                if (i != 0) fields.append(",");
                fields.append(json_string(port.by_id[i]));
            }
            fields.append("]");
            line.append(json_result(fields));
        } else {
            line.append("port\t").append(port.path);
            for (const std::string& name : port.by_id) line.append("\t").append(name);
        }
        out.push_back(line);
    }
    for (const Bridge& b : bridges) {
        line.clear();
        if (json) {
            std::string fields = "\"usb\":";
            fields.append(json_string(b.description));
            fields.append(",\"serial\":").append(json_value(b.serial));
            fields.append(",\"id\":").append(json_value(b.id));
            fields.append(",\"port\":").append(json_value(b.port));
            line.append(json_result(fields));
        } else {
            line.append("usb\t").append(text_value(b.description));
            line.append("\t").append(text_value(b.serial));
            line.append("\t").append(text_value(b.id));
            line.append("\t").append(text_value(b.port));
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

int run_ports(const PortsRequest& request) {
    // Left loaded, as the library leaves it.
    void* vendor = vendor_library();
    const std::vector<Bridge> bridges = vendor != nullptr ? vendor_bridges(vendor) : kernel_bridges(request);
    for (const std::string& line :
         lines(vendor != nullptr ? "vendor" : "kernel", serial_ports(request), bridges, request.json)) {
        if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) {
            report("cannot write to stdout");
            return kExitFailed;
        }
    }
    if (std::fflush(stdout) != 0) {
        report("cannot write to stdout");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace nemlo::cli
