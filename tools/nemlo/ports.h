// nemlo ports: the serial ports of this machine and the USB bridges the USB
// family can open, by the description to pass to --usb.
//
// The library exports no enumeration; the tools' interface asks the USB
// backend the library chose (tools_api/usb.h): the vendor's D2XX library
// when it loads with everything the library needs (its own device list
// then), otherwise the kernel's USB serial ports in sysfs, by product
// string. Serial ports are the device nodes the tool finds itself. Lines,
// tab separated, "-" for what is unknown:
//
//   provider  kernel | vendor
//   port      /dev/ttyUSB0  [/dev/serial/by-id/... ...]
//   usb       DESCRIPTION  SERIAL  VID:PID  /dev/ttyUSBn (kernel) or - (vendor)
//
// With --json the same lines as one JSON object each. Bridges come in the
// order the library searches them, so of two with one description the
// first listed is the one --usb opens.
#pragma once

#include <string>

namespace nemlo::cli {

struct PortsRequest {
    // Where sysfs and the device nodes are; other roots only for tests.
    std::string sysfs_root = "/sys";
    std::string dev_root = "/dev";
    bool json = false;
};

int run_ports(const PortsRequest& request);

}  // namespace nemlo::cli
