// nemlo ports: the serial ports of this machine and the USB bridges the USB
// family can open, by the description to pass to --usb.
//
// The list is the library's own (the extension interface's port list, as
// NemloExt_ListPorts gives it, through tools_api/ports.h): the serial
// ports, then the bridges of the USB backend the library chose, the
// vendor's D2XX library when it loads with everything the library needs,
// otherwise the kernel's USB serial ports in sysfs, by product
// string. Lines,
// tab separated, "-" for what is unknown:
//
//   provider  vendor | kernel | none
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
