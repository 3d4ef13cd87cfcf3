// The sensor's 256 byte-wide parameter cells, written once for both
// families: one exchange per byte, runs read first to last and written last
// to first; the ParameterCode forms move 1 to 4 bytes as one integer.
#pragma once

#include <cstdint>
#include <cstring>

#include "os/port_lock.h"
#include "port/port.h"
#include "protocol/parameter_code.h"
#include "protocol/sensor_codec.h"

namespace nemlo::operations {

template <class Exchange>
std::int32_t read_custom_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t first,
                                   std::int32_t count, std::uint8_t* data) noexcept {
    const std::uint32_t n = run_length(count);
    if (Exchange::refuses(handle) || data == nullptr || n == 0) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    // Staged here and copied out only when the whole run arrived, so a
    // failure part way leaves the caller's buffer as it was.
    std::uint8_t staging[kStagingSize];
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!exchange.send(codec::parameter_read_request(address, codec::run_index(first, i)))) return 0;
        std::uint8_t reply[codec::kByteReplyLength];
        if (!exchange.receive(reply, codec::kByteReplyLength)) return 0;
        staging[i] = codec::decode_byte(reply);
    }
    std::memcpy(data, staging, n);
    return 1;
}

template <class Exchange>
std::int32_t write_custom_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t first,
                                    std::int32_t count, const std::uint8_t* data) noexcept {
    const std::uint32_t n = run_length(count);
    if (Exchange::refuses(handle) || data == nullptr || n == 0) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    for (std::uint32_t k = n; k-- > 0;) {
        if (!exchange.send(codec::parameter_write_request(address, codec::run_index(first, k), data[k]))) return 0;
    }
    exchange.sleep(codec::kReplyWaitMs);
    return 1;
}

template <class Exchange>
std::int32_t read_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t code,
                            std::int32_t* value) noexcept {
    if (Exchange::refuses(handle) || value == nullptr) return 0;
    return read_parameter_code(code, value, [&](std::int32_t first, std::int32_t count, std::uint8_t* bytes) {
        return read_custom_parameter<Exchange>(port, handle, address, first, count, bytes);
    });
}

// Checks nothing itself: the run it forwards to does.
template <class Exchange>
std::int32_t write_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t code,
                             std::int32_t value) noexcept {
    return write_parameter_code(code, value, [&](std::int32_t first, std::int32_t count, const std::uint8_t* bytes) {
        return write_custom_parameter<Exchange>(port, handle, address, first, count, bytes);
    });
}

}  // namespace nemlo::operations
