#include "tools_api/usb.h"

#include <utility>

namespace nemlo::tools {

UsbBackend UsbBackend::chosen() noexcept { return {usb_provider(), usb_backend(), usb_queries()}; }

UsbBackend UsbBackend::kernel_driver_at(std::string sysfs_root, std::string dev_root) {
    std::shared_ptr<OwnedUsbBackend> owned = kernel_usb_backend_at(std::move(sysfs_root), std::move(dev_root));
    if (!owned) return chosen();
    Port& port = owned->port();
    const UsbQueries& queries = owned->queries();
    return {UsbProvider::kernel_driver, port, queries, std::move(owned)};
}

UsbBackend UsbBackend::chosen_at(std::string sysfs_root, std::string dev_root) {
    if (usb_provider() != UsbProvider::kernel_driver) return chosen();
    return kernel_driver_at(std::move(sysfs_root), std::move(dev_root));
}

}  // namespace nemlo::tools
