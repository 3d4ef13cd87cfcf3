#include "serial/serial_link.h"

namespace nemlo {

void SerialLink::purge(std::uint32_t flags) noexcept { (void)port_.purge(handle_, flags); }

bool SerialLink::paced_write(const std::uint8_t* bytes, std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t written = 0;
        if (!port_.write(handle_, bytes + i, 1, written) || written != 1) return false;
        port_.pause(handle_, pauses_, kPaceMs, kBitsPerByte);
    }
    return true;
}

bool SerialLink::direct_write(const std::uint8_t* bytes, std::uint32_t n) noexcept {
    std::uint32_t written = 0;
    return port_.write(handle_, bytes, n, written) && written == n;
}

SerialLink::ReadResult SerialLink::read(std::uint8_t* buffer, std::uint32_t n) noexcept {
    std::uint32_t received = 0;
    const bool ok = port_.read(handle_, buffer, n, received, kSerialTimeouts);
    pauses_.restart();
    return {ok, received};
}

}  // namespace nemlo
