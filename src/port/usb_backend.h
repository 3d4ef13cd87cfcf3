// The one place that chooses the USB family's backend, once per process, at
// its first use: the vendor's D2XX library when it loads with all ten
// functions; otherwise, on Linux, the kernel's own FTDI driver (bridges found
// by description in sysfs); otherwise the null backend, through which every
// USB call fails with 0. Nothing else picks a backend or names one to
// another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/forwarding_port.h"
#include "port/port.h"

namespace nemlo {

enum class UsbProvider {
    none,            // the null backend
    vendor_library,  // the vendor's D2XX library
    kernel_driver,   // Linux's ftdi_sio driver
};

// A bridge a backend can open, by the description its open compares;
// what the backend does not know is left out.
struct UsbBridge {
    std::string description;
    std::optional<std::string> serial;
    std::optional<std::string> id;    // "0403:6001"
    std::optional<std::string> node;  // the terminal it is driven through (/dev/ttyUSBn)
};

// What a USB backend says of itself, for the project's tools (the exports
// never ask): each backend answers from the same search its open makes.
class UsbQueries {
public:
    // The bridges it sees, in the order its open by description searches
    // them: of two with one description, the first is the one that opens.
    virtual std::vector<UsbBridge> bridges() const = 0;
    // The device node an open of `description` goes through, when the
    // backend opens one and a bridge has that description; empty otherwise.
    virtual std::string device_node(const std::string& description) const = 0;
    // Whether its reads honour the time-outs passed with each call (a
    // terminal does; a driver that keeps the ones set at open does not).
    virtual bool per_call_timeouts() const noexcept = 0;

protected:
    UsbQueries() = default;
    ~UsbQueries() = default;
    UsbQueries(const UsbQueries&) = default;
    UsbQueries& operator=(const UsbQueries&) = default;
};

// Which backend serves, the backend itself (never a null reference) and
// its answers.
UsbProvider usb_provider() noexcept;
Port& usb_backend() noexcept;
const UsbQueries& usb_queries() noexcept;

// A backend with its queries, owned by whoever asked for it.
class OwnedUsbBackend {
public:
    virtual ~OwnedUsbBackend() = default;
    virtual Port& port() noexcept = 0;
    virtual const UsbQueries& queries() const noexcept = 0;
};

// The kernel driver's backend over other roots than /sys and /dev (a
// made-up tree); null where the build has no such backend (see
// port/usb_fallback.h).
std::unique_ptr<OwnedUsbBackend> kernel_usb_backend_at(std::string sysfs_root, std::string dev_root);

// The backend of a process that has none: open gives the all-ones handle,
// every other role fails, and a pause waits for nothing.
Port& null_usb_port() noexcept;
const UsbQueries& null_usb_queries() noexcept;

// The USB backend as the exported functions reach it: looked up (and the
// vendor's library loaded) at the first call an operation makes of its
// port. An operation checks its arguments before it touches the port, so a
// refused call loads nothing and leaves the choice to the first call that
// goes through.
class UsbPortOnDemand final : public ForwardingPort {
public:
    constexpr UsbPortOnDemand() noexcept = default;

    // Whether a call found no USB backend at all: the operation's result
    // then stands for nothing (close would report 1 for a handle it never
    // handed on).
    bool missing() const noexcept { return port_ == &null_usb_port(); }

private:
    Port& target() noexcept override {
        if (port_ == nullptr) port_ = &usb_backend();
        return *port_;
    }

    Port* port_ = nullptr;
};

}  // namespace nemlo
