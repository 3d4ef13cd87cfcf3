// The one place that chooses the USB family's backend, once per process, at
// its first use: the vendor's D2XX library when it loads with all ten
// functions; otherwise, on Linux, the kernel's own FTDI driver (bridges found
// by description in sysfs); otherwise the null backend, through which every
// USB call fails with 0. Nothing else picks a backend or names one to
// another.
#pragma once

#include "port/forwarding_port.h"
#include "port/port.h"

namespace nemlo {

enum class UsbProvider {
    none,            // the null backend
    vendor_library,  // the vendor's D2XX library
    kernel_driver,   // Linux's ftdi_sio driver
};

// Which backend serves, and the backend itself; never a null reference.
UsbProvider usb_provider() noexcept;
Port& usb_backend() noexcept;

// The backend of a process that has none: open gives the all-ones handle,
// every other role fails, and a pause waits for nothing.
Port& null_usb_port() noexcept;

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
