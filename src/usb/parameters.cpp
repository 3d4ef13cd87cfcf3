// The sensor's parameter cells through the USB bridge: one exchange per
// byte, each frame preceded by the link's purge.
#include <cstring>

#include "frame/port_lock.h"
#include "protocol/parameter_code.h"
#include "protocol/sensor_codec.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::usb {

std::int32_t read_custom_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t first,
                                   std::int32_t count, std::uint8_t* data) noexcept {
    const std::uint32_t n = run_length(count);
    if (is_invalid(handle) || handle == nullptr || data == nullptr || n == 0) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    std::uint8_t staging[kStagingSize];
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!link.usb_write(codec::parameter_read_request(address, codec::run_index(first, i)))) return 0;
        std::uint8_t reply[codec::kByteReplyLength];
        if (!link.usb_read(reply, codec::kByteReplyLength)) return 0;
        staging[i] = codec::decode_byte(reply);
    }
    std::memcpy(data, staging, n);
    return 1;
}

std::int32_t write_custom_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t first,
                                    std::int32_t count, const std::uint8_t* data) noexcept {
    const std::uint32_t n = run_length(count);
    if (is_invalid(handle) || handle == nullptr || data == nullptr || n == 0) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    for (std::uint32_t k = n; k-- > 0;) {
        if (!link.usb_write(codec::parameter_write_request(address, codec::run_index(first, k), data[k]))) return 0;
    }
    link.sleep(codec::kReplyWaitMs);
    return 1;
}

std::int32_t read_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t code,
                            std::int32_t* value) noexcept {
    if (is_invalid(handle) || handle == nullptr || value == nullptr) return 0;
    return read_parameter_code(code, value, [&](std::int32_t first, std::int32_t count, std::uint8_t* bytes) {
        return read_custom_parameter(port, handle, address, first, count, bytes);
    });
}

std::int32_t write_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t code,
                             std::int32_t value) noexcept {
    return write_parameter_code(code, value, [&](std::int32_t first, std::int32_t count, const std::uint8_t* bytes) {
        return write_custom_parameter(port, handle, address, first, count, bytes);
    });
}

}  // namespace nemlo::usb
