#include "ports.h"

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

#include "command_table.h"
#include "json_text.h"
#include "output.h"
#include "tools_api/usb.h"

namespace nemlo::cli {
namespace {

namespace fs = std::filesystem;

struct SerialPort {
    std::string path;
    std::vector<std::string> by_id;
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

std::string json_string(const std::string& text) { return common::json_string(text); }

std::string json_value(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }
std::string text_value(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }

// Every JSON line has one shape, whatever its type ("provider", "port",
// "usb"): the name (the provider, the port's path, the bridge's
// description), its by-id links, and the bridge's serial number, VID:PID
// and device node (a port's own path), null where there is none.
std::string json_line(const char* type, const std::string& name, const std::vector<std::string>& by_id,
                      const std::optional<std::string>& serial, const std::optional<std::string>& id,
                      const std::optional<std::string>& node) {
    std::string fields = "\"type\":\"";
    fields.append(type).append("\",\"name\":").append(json_string(name)).append(",\"by_id\":[");
    for (std::size_t i = 0; i < by_id.size(); ++i) {
        if (i != 0) fields.append(",");
        fields.append(json_string(by_id[i]));
    }
    fields.append("],\"serial\":").append(json_value(serial));
    fields.append(",\"id\":").append(json_value(id));
    fields.append(",\"port\":").append(json_value(node));
    return json_result(fields);
}

// Lines are built by appending to one string: GCC 12 at -O3 warns
// (falsely, -Wrestrict) about chains of std::string operator+.
std::vector<std::string> lines(const char* provider, const std::vector<SerialPort>& ports,
                               const std::vector<tools::UsbBridge>& bridges, bool json) {
    std::vector<std::string> out;
    std::string line;
    if (json) {
        line.append(json_line("provider", provider, {}, std::nullopt, std::nullopt, std::nullopt));
    } else {
        line.append("provider\t").append(provider);
    }
    out.push_back(line);
    for (const SerialPort& port : ports) {
        line.clear();
        if (json) {
            line.append(json_line("port", port.path, port.by_id, std::nullopt, std::nullopt, port.path));
        } else {
            line.append("port\t").append(port.path);
            for (const std::string& name : port.by_id) line.append("\t").append(name);
        }
        out.push_back(line);
    }
    for (const tools::UsbBridge& b : bridges) {
        line.clear();
        if (json) {
            line.append(json_line("usb", b.description, {}, b.serial, b.id, b.node));
        } else {
            line.append("usb\t").append(text_value(b.description));
            line.append("\t").append(text_value(b.serial));
            line.append("\t").append(text_value(b.id));
            line.append("\t").append(text_value(b.node));
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

int run_ports(const PortsRequest& request) {
    // The backend the USB family would use, its kernel driver searching the
    // request's roots; its bridges in the order its open searches them.
    const tools::UsbBackend usb = tools::UsbBackend::chosen_at(request.sysfs_root, request.dev_root);
    const char* provider = usb.provider() == tools::UsbProvider::vendor_library ? "vendor" : "kernel";
    for (const std::string& line : lines(provider, serial_ports(request), usb.bridges(), request.json)) {
        if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) {
            return report("cannot write to stdout", Failure::kOutput);
        }
    }
    if (std::fflush(stdout) != 0) {
        return report("cannot write to stdout", Failure::kOutput);
    }
    return kExitOk;
}

namespace {

class Ports : public Command {
public:
    explicit Ports(CLI::App& app) {
        app.footer(
            "One line each, tab-separated, - for unknown:\n"
            "  provider  kernel or vendor: what drives --usb bridges here\n"
            "  port      PATH [/dev/serial/by-id/NAME...]\n"
            "  usb       DESCRIPTION SERIAL VID:PID PORT");
    }

    Plan plan(const GlobalOptions& global, const Target&) override {
        if (given(global.port_option) || given(global.usb_option)) throw UsageError("ports takes no PORT or --usb");
        PortsRequest request;
        request.json = global.json;
        if (!global.sysfs_root.empty()) request.sysfs_root = global.sysfs_root;
        if (!global.dev_root.empty()) request.dev_root = global.dev_root;
        Plan plan;
        plan.alone = [request] { return run_ports(request); };
        return plan;
    }
    bool prints_result(bool) const override { return true; }
    bool needs_sensor() const override { return false; }
};

}  // namespace

std::vector<CommandSpec> port_commands() {
    return {
        {"ports", "List serial ports, and USB bridges by the description --usb takes",
         [](CLI::App& app) -> std::unique_ptr<Command> { return std::make_unique<Ports>(app); }},
    };
}

}  // namespace nemlo::cli
