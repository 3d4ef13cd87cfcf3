#include "usb/usb_link.h"

#include "ext/last_failure.h"

namespace nemlo {

void UsbLink::purge() noexcept {
    reset_system_error();
    if (!port_.purge(handle_, kUsbPurge)) note_system_failure(FailureStage::purge, 0, 0);
}

bool UsbLink::usb_write(const std::uint8_t* bytes, std::uint32_t n) noexcept {
    purge();
    for (std::uint32_t i = 0; i < n; ++i) {
        // Zeroed before every call: a call that reports nothing wrote nothing.
        std::uint32_t written = 0;
        reset_system_error();
        (void)port_.write(handle_, bytes + i, 1, written);
        if (written != 1) {
            note_system_failure(FailureStage::write, n, i);
            return false;
        }
    }
    return true;
}

bool UsbLink::usb_read(std::uint8_t* buffer, std::uint32_t n) noexcept {
    port_.sleep_ms(kUsbReadLeadInMs);
    std::uint32_t received = 0;
    reset_system_error();
    if (!port_.read(handle_, buffer, n, received, kUsbTimeouts)) {
        note_system_failure(FailureStage::read, n, received);
    } else if (received != n) {
        note_failure(FailureStage::read, n, received);
    }
    return received == n;
}

}  // namespace nemlo
