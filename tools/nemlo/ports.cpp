#include "ports.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "command_table.h"
#include "console_text.h"
#include "format.h"
#include "help_format.h"
#include "output.h"
#include "tools_api/ports.h"
#include "tools_api/usb.h"

namespace nemlo::cli {
namespace {

// "a\tb\tc" -> {"a", "b", "c"}; "" -> {}.
std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> fields;
    if (text.empty()) return fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t tab = text.find('\t', begin);
        fields.push_back(text.substr(begin, tab - begin));
        if (tab == std::string::npos) return fields;
        begin = tab + 1;
    }
}

std::optional<std::string> known(const std::string& field) {
    return field == "-" ? std::nullopt : std::optional<std::string>(field);
}

std::string json_value(const std::optional<std::string>& text) { return text ? json_string(*text) : "null"; }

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
std::vector<std::string> lines(const char* provider, const std::vector<tools::ListedPort>& ports, bool json) {
    std::vector<std::string> out;
    std::string line;
    if (json) {
        line.append(json_line("provider", provider, {}, std::nullopt, std::nullopt, std::nullopt));
    } else {
        line.append("provider\t").append(provider);
    }
    out.push_back(line);
    for (const tools::ListedPort& port : ports) {
        line.clear();
        const std::vector<std::string> detail = fields_of(port.detail);
        if (port.kind == tools::ListedPort::Kind::serial) {
            if (json) {
                line.append(json_line("port", port.name, detail, std::nullopt, std::nullopt, port.name));
            } else {
                line.append("port\t").append(port.name);
                if (!port.detail.empty()) line.append("\t").append(port.detail);
            }
        } else {
            // The library's detail of a bridge: serial number, USB id and
            // device node, "-" where unknown.
            const auto at = [&detail](std::size_t i) { return i < detail.size() ? detail[i] : std::string("-"); };
            if (json) {
                line.append(json_line("usb", port.name, {}, known(at(0)), known(at(1)), known(at(2))));
            } else {
                line.append("usb\t").append(port.name.empty() ? "-" : port.name);
                line.append("\t").append(at(0)).append("\t").append(at(1)).append("\t").append(at(2));
            }
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace

int run_ports(const PortsRequest& request) {
    // The backend the USB family would use, its kernel driver searching the
    // request's roots; the library's own list of what its opens search.
    const tools::UsbBackend usb = tools::UsbBackend::chosen_at(request.sysfs_root, request.dev_root);
    // As NemloExt_UsbProvider says it: "none" where no backend serves.
    const char* provider = tools::provider_name(usb);
    const tools::PortRoots roots{request.dev_root, request.sysfs_root};
    for (const std::string& line : lines(provider, tools::list_ports(roots, usb), request.json)) {
        if (!common::put_text(stdout, line + "\n")) {
            return report("cannot write to stdout", Failure::kOutput);
        }
    }
    if (std::fflush(stdout) != 0) return report("cannot write to stdout", Failure::kOutput);
    return kExitOk;
}

namespace {

class Ports : public Command {
public:
    explicit Ports(CLI::App& app) {
        // Listing opens no port: the usage line has none.
        app.formatter(std::make_shared<HelpFormat>("[GLOBAL OPTIONS]"));
        app.footer(
            "One line each, tab-separated, - for unknown:\n"
            "  provider  vendor, kernel or none: what drives --usb bridges here\n"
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
        {"ports", "List serial ports, and USB bridges by the description --usb takes", define_as<Ports>},
    };
}

}  // namespace nemlo::cli
