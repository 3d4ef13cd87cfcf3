// The USB backend as the project's tools see it; not part of the library's
// ABI (see tools_api/README.md). Every answer comes from the backend itself
// (port/usb_backend.cpp chooses it), so what a tool lists is what the
// library searches, in the order it searches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port/port.h"
#include "port/usb_backend.h"

namespace nemlo::tools {

using nemlo::UsbBridge;
using nemlo::UsbProvider;

class UsbBackend {
public:
    // The backend the exported functions use, chosen (and the vendor's
    // library loaded) at the first question.
    static UsbBackend chosen() noexcept;
    // The kernel's FTDI driver over other roots than /sys and /dev (a
    // made-up tree); the chosen backend where the build has no such driver.
    static UsbBackend kernel_driver_at(std::string sysfs_root, std::string dev_root);
    // As chosen(), but the kernel driver, when it serves, searches the
    // given roots.
    static UsbBackend chosen_at(std::string sysfs_root, std::string dev_root);

    UsbProvider provider() const noexcept { return provider_; }
    // The port to hand the USB operations; null when no backend serves.
    Port* port() noexcept { return provider_ == UsbProvider::none ? nullptr : port_; }
    // The bridges it can open, in the order its open by description
    // searches them.
    std::vector<UsbBridge> bridges() const { return queries_->bridges(); }
    // The device node an open of `description` goes through, when the
    // backend drives one (the kernel's driver) and a bridge has that
    // description: what stands in the way of that node stands in the way
    // of the open. Empty otherwise.
    std::string device_node(const std::string& description) const { return queries_->device_node(description); }
    // Whether reads honour the time-outs passed with each call, so a long
    // read can be sliced (TracePort::slice_reads).
    bool per_call_timeouts() const noexcept { return queries_->per_call_timeouts(); }

private:
    UsbBackend(UsbProvider provider, Port& port, const UsbQueries& queries,
               std::shared_ptr<OwnedUsbBackend> owned = {}) noexcept
        : provider_(provider), port_(&port), queries_(&queries), owned_(std::move(owned)) {}

    UsbProvider provider_;
    Port* port_;
    const UsbQueries* queries_;
    std::shared_ptr<OwnedUsbBackend> owned_;  // a backend made for this one alone
};

}  // namespace nemlo::tools
