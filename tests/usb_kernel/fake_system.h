// A made-up sysfs and /dev in a temporary directory, laid out as the kernel
// lays out USB serial ports: <sysfs>/bus/usb-serial/devices/ttyUSBn links to
// <sysfs>/devices/.../<usb device>/<interface>/ttyUSBn, the USB device holds
// the string attributes, and <dev>/ttyUSBn is a link to whatever plays the
// port (a pseudo-terminal, or nothing at all).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "port/port.h"
#include "support/descriptors.h"

namespace nemlo::test {

struct FakeUsbDevice {
    // Written with the newline sysfs ends every string with; nullopt: the
    // attribute is missing, as for a device without that string.
    std::optional<std::string> product = std::nullopt;
    std::optional<std::string> manufacturer = "FTDI";
    std::optional<std::string> serial = std::nullopt;
    std::string vendor_id = "0403";
    std::string product_id = "6001";
};

class FakeSystem {
public:
    FakeSystem();
    ~FakeSystem();
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    const std::string& root() const { return root_; }
    const std::string& sysfs() const { return sysfs_; }
    const std::string& dev() const { return dev_; }

    // The usb-serial entry `name` (normally ttyUSBn) with its own USB device;
    // returns the USB device's directory, relative to the root.
    std::string add_usb_serial(const std::string& name, const FakeUsbDevice& device);
    // <dev>/<name> as a link to `target`, which need not exist. When it is a
    // terminal, the entry's tty/<name>/dev gets its device number, as the
    // kernel's does.
    void add_node(const std::string& name, const std::string& target);
    // The entry's tty/<name>/dev: "major:minor".
    void set_device_number(const std::string& name, const std::string& number);

    // Any file or link below the root, directories made as needed.
    void write(const std::string& relative, const std::string& content);
    void link(const std::string& relative, const std::string& target);

private:
    std::string root_;
    std::string sysfs_;
    std::string dev_;
    unsigned next_usb_port_ = 1;
};

// "major:minor", as a sysfs `dev` attribute spells a device number.
std::string device_number(dev_t rdev);

// Whether the port behind `h` (PosixPort's handle) is the terminal at `path`.
bool is_terminal(Handle h, const std::string& path);

}  // namespace nemlo::test
