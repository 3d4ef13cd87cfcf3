// The port list of the extension interface (NemloExt_ListPorts) for the
// project's tools; not part of the library's ABI (see tools_api/README.md).
// The same code, with the roots of a made-up tree for tests, and the
// bridges of whichever USB backend the tool asks.
#pragma once

#include <vector>

#include "ext/port_list.h"
#include "tools_api/usb.h"

namespace nemlo::tools {

using nemlo::ListedPort;
using nemlo::PortRoots;

// The serial ports under `roots`, then `usb`'s bridges in the order its
// open searches them: exactly what NemloExt_ListPorts lists for the real
// roots and the chosen backend.
inline std::vector<ListedPort> list_ports(const PortRoots& roots, const UsbBackend& usb) {
    return nemlo::list_ports(roots, usb.bridges());
}

// "vendor", "kernel" or "none", as NemloExt_UsbProvider says it.
inline const char* provider_name(const UsbBackend& usb) noexcept { return nemlo::provider_name(usb.provider()); }

}  // namespace nemlo::tools
