// The ports a program can open, as the extension interface lists them:
// the machine's serial ports (one file per platform says where they are),
// then the USB bridges in the order the USB backend's open searches them.
// Not one of the exchanges: the list is built on the heap.
#pragma once

#include <string>
#include <vector>

#include "port/usb_backend.h"

namespace nemlo {

struct ListedPort {
    enum class Kind { serial = 1, usb = 2 };
    Kind kind = Kind::serial;
    std::string name;    // what the family's open takes
    std::string detail;  // tab separated; see NemloExt.h
};

// Where a platform keeps its ports; other roots only for tests.
struct PortRoots {
    std::string dev = "/dev";
    std::string sysfs = "/sys";
};

// The serial ports, in their natural order (ttyS2 before ttyS10), each with
// the other names that lead to it.
std::vector<ListedPort> list_serial_ports(const PortRoots& roots);

// The serial ports, then the bridges a USB backend can open (its
// UsbQueries::bridges(), in the order its open searches them).
std::vector<ListedPort> list_ports(const PortRoots& roots, const std::vector<UsbBridge>& bridges);

// "vendor", "kernel" or "none".
const char* provider_name(UsbProvider provider) noexcept;

}  // namespace nemlo
