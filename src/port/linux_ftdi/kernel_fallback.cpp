// Linux: without the vendor's library the kernel's ftdi_sio driver serves
// the USB family, through /sys and /dev, or a made-up tree for a tool's
// tests.
#include <memory>
#include <string>
#include <utility>

#include "port/linux_ftdi/kernel_ftdi_port.h"
#include "port/usb_fallback.h"

namespace nemlo {
namespace {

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

}  // namespace

UsbFallback usb_fallback() noexcept {
    KernelFtdiPort& kernel = kernel_usb_port();
    return {UsbProvider::kernel_driver, &kernel, &kernel};
}

std::unique_ptr<OwnedUsbBackend> kernel_usb_backend_at(std::string sysfs_root, std::string dev_root) {
    return std::make_unique<OwnedKernelBackend>(std::move(sysfs_root), std::move(dev_root));
}

}  // namespace nemlo
