#include "port/usb_backend.h"

#include <cstdint>
#include <utility>

#include "port/d2xx/d2xx_port.h"
#if defined(NEMLO_KERNEL_FTDI)
#  include "port/linux_ftdi/kernel_ftdi_port.h"
#endif

namespace nemlo {
namespace {

class NullUsbPort final : public Port, public UsbQueries {
public:
    Handle open(const OpenRequest&) noexcept override { return invalid_handle(); }
    bool close(Handle) noexcept override { return false; }
    bool get_state(Handle, Dcb&) noexcept override { return false; }
    bool set_state(Handle, const Dcb&) noexcept override { return false; }
    bool set_timeouts(Handle, const CommTimeouts&) noexcept override { return false; }
    bool setup_queues(Handle, std::uint32_t, std::uint32_t) noexcept override { return false; }
    bool purge(Handle, std::uint32_t) noexcept override { return false; }
    bool set_event_mask(Handle, std::uint32_t) noexcept override { return false; }
    bool escape(Handle, std::uint32_t) noexcept override { return false; }
    bool write(Handle, const std::uint8_t*, std::uint32_t, std::uint32_t& written) noexcept override {
        written = 0;
        return false;
    }
    bool read(Handle, std::uint8_t*, std::uint32_t, std::uint32_t& received, const CommTimeouts&) noexcept override {
        received = 0;
        return false;
    }
    // No device, nothing to wait for.
    void sleep_ms(std::uint32_t) noexcept override {}

    std::vector<UsbBridge> bridges() const override { return {}; }
    std::string device_node(const std::string&) const override { return {}; }
    bool per_call_timeouts() const noexcept override { return false; }
};

constinit NullUsbPort g_null_usb_port;

struct Choice {
    UsbProvider provider;
    Port* port;
    const UsbQueries* queries;
};

Choice choose() noexcept {
    if (D2xxPort* vendor = d2xx::vendor_port()) return {UsbProvider::vendor_library, vendor, vendor};
#if defined(NEMLO_KERNEL_FTDI)
    KernelFtdiPort& kernel = kernel_usb_port();
    return {UsbProvider::kernel_driver, &kernel, &kernel};
#else
    return {UsbProvider::none, &g_null_usb_port, &g_null_usb_port};
#endif
}

#if defined(NEMLO_KERNEL_FTDI)
// The roots outlive the port that borrows them.
class OwnedKernelBackend final : public OwnedUsbBackend {
public:
    OwnedKernelBackend(std::string sysfs_root, std::string dev_root)
        : sysfs_root_(std::move(sysfs_root)),
          dev_root_(std::move(dev_root)),
          port_(sysfs_root_.c_str(), dev_root_.c_str()) {}
    Port& port() noexcept override { return port_; }
    const UsbQueries& queries() const noexcept override { return port_; }

private:
    std::string sysfs_root_;
    std::string dev_root_;
    KernelFtdiPort port_;
};
#endif

// Made once, under the guard of the function-local static, so several
// threads asking at once load the vendor's library once and all see the
// same choice.
const Choice& chosen() noexcept {
    static const Choice choice = choose();
    return choice;
}

}  // namespace

Port& null_usb_port() noexcept { return g_null_usb_port; }

UsbProvider usb_provider() noexcept { return chosen().provider; }

Port& usb_backend() noexcept { return *chosen().port; }

const UsbQueries& usb_queries() noexcept { return *chosen().queries; }

std::unique_ptr<OwnedUsbBackend> kernel_usb_backend_at(std::string sysfs_root, std::string dev_root) {
#if defined(NEMLO_KERNEL_FTDI)
    return std::make_unique<OwnedKernelBackend>(std::move(sysfs_root), std::move(dev_root));
#else
    (void)sysfs_root;
    (void)dev_root;
    return nullptr;
#endif
}

Port* usb_port() noexcept {
    Port& port = usb_backend();
    return &port == &g_null_usb_port ? nullptr : &port;
}

}  // namespace nemlo
