// Parameter runs and the packed ParameterCode, shared by both families.
#pragma once

#include <array>
#include <cstdint>

namespace nemlo {

// A run is count & 0xFF bytes long, 1 to 255; 0 is refused.
constexpr std::uint32_t run_length(std::int32_t count) noexcept { return static_cast<std::uint32_t>(count) & 0xFFu; }

// Large enough for the longest run, so a read can stage every byte.
inline constexpr std::uint32_t kStagingSize = 256;

// The ParameterCode wrappers move the bytes of one 32-bit integer.
inline constexpr std::uint32_t kParameterValueBytes = 4;

struct ParameterCodeRun {
    std::int32_t first;  // bits 0-7
    std::int32_t count;  // bits 8-15
    // A count of 0 or above 4 would read or write past the 32-bit value.
    constexpr bool fits_value() const noexcept { return count >= 1 && count <= std::int32_t{kParameterValueBytes}; }
};

constexpr ParameterCodeRun split_parameter_code(std::int32_t code) noexcept {
    const auto c = static_cast<std::uint32_t>(code);
    return {static_cast<std::int32_t>(c & 0xFFu), static_cast<std::int32_t>((c >> 8) & 0xFFu)};
}

// The first parameter byte of the run is bits 0-7 of the value, whatever the
// host's byte order.
constexpr std::int32_t value_from_bytes(const std::uint8_t* b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                     static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24);
}

constexpr std::array<std::uint8_t, kParameterValueBytes> bytes_from_value(std::int32_t value) noexcept {
    const auto v = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The ParameterCode wrappers of both families, around their own run
// operations. The destination is cleared first, so it reads 0 after any
// failure, a refused count included.
template <class ReadRun>
std::int32_t read_parameter_code(std::int32_t code, std::int32_t* value, ReadRun read_run) noexcept {
    *value = 0;
    const ParameterCodeRun run = split_parameter_code(code);
    if (!run.fits_value()) return 0;
    std::uint8_t bytes[kParameterValueBytes] = {};
    if (!read_run(run.first, run.count, bytes)) return 0;
    *value = value_from_bytes(bytes);
    return 1;
}

// A count of 0 is left to the run operation's own check; above 4 there is
// nothing to write.
template <class WriteRun>
std::int32_t write_parameter_code(std::int32_t code, std::int32_t value, WriteRun write_run) noexcept {
    const ParameterCodeRun run = split_parameter_code(code);
    if (run.count > std::int32_t{kParameterValueBytes}) return 0;
    const auto bytes = bytes_from_value(value);
    return write_run(run.first, run.count, bytes.data());
}

}  // namespace nemlo
