// Requests and replies as the protocol's description writes them, for the
// simulated sensor's tests: neither the library's codec nor the sensor's own
// wire code (sim/sensor_wire.h) builds them, so a fault in either shows.
//
//   hello            A, 0x81                        measure       A, 0x86
//   parameter read   A, 0x82, x lo, x hi            lock result   a, 0x85
//   parameter write  A, 0x83, x lo, x hi, v lo, v hi
//   flash            a, 0x84, 0x8A, 0x8A (save) or 0x89, 0x86 (restore)
//   start stream     a, 0x87                        stop stream   a, 0x88
// A = address & 0xFF, a = address & 0x7F; every nibble byte is 0x80 | nibble.
#pragma once

#include <array>
#include <cstdint>

namespace nemlo::sim::frames {

inline constexpr std::uint8_t kCmdHello = 0x81;
inline constexpr std::uint8_t kCmdParameterRead = 0x82;
inline constexpr std::uint8_t kCmdLockResult = 0x85;
inline constexpr std::uint8_t kCmdStartStream = 0x87;
inline constexpr std::uint8_t kCmdStopStream = 0x88;
inline constexpr std::uint32_t kValueReplyLength = 4;

constexpr std::uint8_t plain(std::int32_t address) { return static_cast<std::uint8_t>(address & 0xFF); }
constexpr std::uint8_t masked(std::int32_t address) { return static_cast<std::uint8_t>(address & 0x7F); }
constexpr std::uint8_t lo(std::uint8_t d) { return static_cast<std::uint8_t>(0x80 | (d & 0x0F)); }
constexpr std::uint8_t hi(std::uint8_t d) { return static_cast<std::uint8_t>(0x80 | (d >> 4)); }

constexpr std::array<std::uint8_t, 2> hello_request(std::int32_t a) { return {plain(a), 0x81}; }
constexpr std::array<std::uint8_t, 2> measure_request(std::int32_t a) { return {plain(a), 0x86}; }
constexpr std::array<std::uint8_t, 2> lock_result_request(std::int32_t a) { return {masked(a), 0x85}; }
constexpr std::array<std::uint8_t, 2> start_stream_request(std::int32_t a) { return {masked(a), 0x87}; }
constexpr std::array<std::uint8_t, 2> stop_stream_request(std::int32_t a) { return {masked(a), 0x88}; }
constexpr std::array<std::uint8_t, 4> parameter_read_request(std::int32_t a, std::uint8_t x) {
    return {plain(a), 0x82, lo(x), hi(x)};
}
constexpr std::array<std::uint8_t, 6> parameter_write_request(std::int32_t a, std::uint8_t x, std::uint8_t v) {
    return {plain(a), 0x83, lo(x), hi(x), lo(v), hi(v)};
}
constexpr std::array<std::uint8_t, 4> flash_request(std::int32_t a, std::uint8_t what) {
    return {masked(a), 0x84, lo(what), hi(what)};
}
constexpr std::array<std::uint8_t, 4> flash_save_request(std::int32_t a) { return {masked(a), 0x84, 0x8A, 0x8A}; }
constexpr std::array<std::uint8_t, 4> flash_restore_request(std::int32_t a) { return {masked(a), 0x84, 0x89, 0x86}; }

// The i-th index of a run from `first`, modulo 256.
constexpr std::uint8_t run_index(std::int32_t first, std::uint32_t i) {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(first) + i) & 0xFF);
}

// A 16-bit value from four reply bytes: the low four bits of each, the
// first received being bits 0-3.
constexpr std::uint16_t decode_value(const std::uint8_t* r) {
    return static_cast<std::uint16_t>((r[0] & 0x0F) | (r[1] & 0x0F) << 4 | (r[2] & 0x0F) << 8 | (r[3] & 0x0F) << 12);
}

}  // namespace nemlo::sim::frames
