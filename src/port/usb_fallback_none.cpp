// No USB driver of the system's own to fall back on: the null backend.
#include <memory>
#include <string>

#include "port/usb_fallback.h"

namespace nemlo {

UsbFallback usb_fallback() noexcept { return {UsbProvider::none, &null_usb_port(), &null_usb_queries()}; }

std::unique_ptr<OwnedUsbBackend> kernel_usb_backend_at(std::string, std::string) { return nullptr; }

}  // namespace nemlo
