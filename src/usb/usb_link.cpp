#include "usb/usb_link.h"

namespace nemlo {

void UsbLink::purge() noexcept { (void)port_.purge(handle_, kUsbPurge); }

bool UsbLink::usb_write(const std::uint8_t* bytes, std::uint32_t n) noexcept {
    purge();
    for (std::uint32_t i = 0; i < n; ++i) {
        // Zeroed before every call: a call that reports nothing wrote nothing.
        std::uint32_t written = 0;
        (void)port_.write(handle_, bytes + i, 1, written);
        if (written != 1) return false;
    }
    return true;
}

bool UsbLink::usb_read(std::uint8_t* buffer, std::uint32_t n) noexcept {
    port_.pause(handle_, pauses_, kUsbReadLeadInMs, 0);
    std::uint32_t received = 0;
    (void)port_.read(handle_, buffer, n, received, kUsbTimeouts);
    pauses_.restart();
    return received == n;
}

}  // namespace nemlo
