// The USB backend when the vendor's library does not load, one file per
// platform and one of them built (src/CMakeLists.txt): the kernel's own
// FTDI driver on Linux (port/linux_ftdi/kernel_fallback.cpp), the null
// backend everywhere else (port/usb_fallback_none.cpp). Each also defines
// kernel_usb_backend_at (port/usb_backend.h).
#pragma once

#include "port/port.h"
#include "port/usb_backend.h"

namespace nemlo {

struct UsbFallback {
    UsbProvider provider;
    Port* port;
    const UsbQueries* queries;
};

UsbFallback usb_fallback() noexcept;

}  // namespace nemlo
