#include "ext/port_list.h"

namespace nemlo {

std::vector<ListedPort> list_ports(const PortRoots& roots, const std::vector<UsbBridge>& bridges) {
    std::vector<ListedPort> ports = list_serial_ports(roots);
    const auto field = [](const std::optional<std::string>& value) {
        return value && !value->empty() ? *value : std::string("-");
    };
    for (const UsbBridge& bridge : bridges) {
        ports.push_back({ListedPort::Kind::usb, bridge.description,
                         field(bridge.serial) + "\t" + field(bridge.id) + "\t" + field(bridge.node)});
    }
    return ports;
}

const char* provider_name(UsbProvider provider) noexcept {
    switch (provider) {
        case UsbProvider::vendor_library:
            return "vendor";
        case UsbProvider::kernel_driver:
            return "kernel";
        case UsbProvider::none:
            break;
    }
    return "none";
}

}  // namespace nemlo
