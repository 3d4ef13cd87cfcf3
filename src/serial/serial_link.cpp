#include "serial/serial_link.h"

#include "ext/last_failure.h"

namespace nemlo {

void SerialLink::purge(std::uint32_t flags) noexcept {
    reset_system_error();
    if (!port_.purge(handle_, flags)) note_system_failure(FailureStage::purge, 0, 0);
}

bool SerialLink::paced_write(const std::uint8_t* bytes, std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t written = 0;
        reset_system_error();
        if (!port_.write(handle_, bytes + i, 1, written) || written != 1) {
            note_system_failure(FailureStage::write, n, i);
            return false;
        }
        port_.sleep_ms(kPaceMs);
    }
    return true;
}

bool SerialLink::direct_write(const std::uint8_t* bytes, std::uint32_t n) noexcept {
    std::uint32_t written = 0;
    reset_system_error();
    if (port_.write(handle_, bytes, n, written) && written == n) return true;
    note_system_failure(FailureStage::write, n, written);
    return false;
}

SerialLink::ReadResult SerialLink::read(std::uint8_t* buffer, std::uint32_t n) noexcept {
    std::uint32_t received = 0;
    reset_system_error();
    const bool ok = port_.read(handle_, buffer, n, received, kSerialTimeouts);
    if (!ok) {
        note_system_failure(FailureStage::read, n, received);
    } else if (received != n) {
        note_failure(FailureStage::read, n, received);
    }
    return {ok, received};
}

}  // namespace nemlo
