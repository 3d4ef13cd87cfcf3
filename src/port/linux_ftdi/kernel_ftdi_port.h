// The USB family through the kernel's own driver: on Linux an FTDI bridge
// (or any USB serial adapter) bound to ftdi_sio is the terminal device
// /dev/ttyUSBn. This backend finds the bridge by its USB product string in
// sysfs, the same string the vendor's library calls the description, and
// then drives /dev/ttyUSBn exactly as the serial family drives any port:
// PosixPort does every role after the open, the USB link's time-outs
// included.
//
// Only the open differs. A request that opens by description walks
// <sysfs>/bus/usb-serial/devices: each ttyUSBn entry there links to
// .../<usb device>/<interface>/ttyUSBn, and the USB device two levels up
// holds `product`. The first entry in natural order (ttyUSB2 before
// ttyUSB10) whose product, less its trailing newline, equals the
// description byte for byte is opened as <dev>/ttyUSBn, and kept only when
// it is the terminal sysfs names for that entry (<entry>/tty/ttyUSBn/dev
// against the descriptor's device number). There is no
// fallback to a later match: the description names that one device, and a
// device that cannot be opened is reported as it is.
//
// Nothing on the way of an open allocates: directories are read with
// getdents64 into a buffer on the stack, and attributes are read through
// descriptors relative to the entry, so no path is ever resolved into a
// string. Only the listing a tool asks for (bridges()) builds strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/forwarding_port.h"
#include "port/port.h"
#include "port/posix/posix_port.h"
#include "port/usb_backend.h"

namespace nemlo {

class KernelFtdiPort final : public ForwardingPort, public UsbQueries {
public:
    // `sysfs_root` is where sysfs is mounted and `dev_root` the directory of
    // the device nodes: "/sys" and "/dev" for the process-wide instance,
    // a made-up tree in the tests. Both strings are borrowed and must
    // outlive the port.
    constexpr KernelFtdiPort(const char* sysfs_root, const char* dev_root) noexcept
        : sysfs_root_(sysfs_root), dev_root_(dev_root) {}

    // Opens by description only (flag 0x02, as the USB link asks); serial
    // numbers and locations name nothing here. The all-ones handle when no
    // device matches or the one that does cannot be opened; otherwise
    // PosixPort's handle (the descriptor plus one), opened exclusively.
    //
    // Every other role is PosixPort's, unchanged: the line is configured as
    // asked and any refusal is reported (a ttyUSBn whose driver rejects a
    // setting fails the USB open, which then closes it again), and as
    // termios keeps no time-outs, PosixPort applies the ones the link passes
    // to every read.
    Handle open(const OpenRequest& request) noexcept override;

    // Each ttyUSBn of the usb-serial bus with a product string, in natural
    // order, with the serial number and vendor:product ids of its USB
    // device and its node under the device root: the entries and the
    // attributes the open's search reads, read the same way.
    std::vector<UsbBridge> bridges() const override;
    // <dev>/ttyUSBn of the bridge the open of `description` would take.
    std::string device_node(const std::string& description) const override;
    bool per_call_timeouts() const noexcept override { return true; }

    // The n of the ttyUSBn whose product equals `description`, first in
    // natural order; false when none does.
    bool find_by_description(const char* description, std::uint32_t& n) const noexcept;

private:
    Port& target() noexcept override { return tty_; }
    // <sysfs>/bus/usb-serial/devices, or -1.
    int open_devices() const noexcept;
    // Whether the terminal behind `h` is the one sysfs names for the entry
    // `entry` (its `dev` against the descriptor's device number), and the
    // entry's device still has the product `description`.
    bool is_node_of(Handle h, const char* entry, const char* description) const noexcept;

    const char* sysfs_root_;
    const char* dev_root_;
    PosixPort tty_;
};

// The process-wide instance, over /sys and /dev: the USB backend on Linux
// when the vendor's library does not load.
KernelFtdiPort& kernel_usb_port() noexcept;

}  // namespace nemlo
