// SensorCodec: the byte format of every request to a sensor and every reply
// from it. Pure functions: no I/O, no state.
//
// A request is the address byte, a command byte 0x81..0x88, then data as
// nibble bytes (0x80 | nibble), every data byte as its low nibble first and
// its high nibble second. A reply carries data in bits 0-3 of each byte;
// bits 4-7 are ignored, never checked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Nemlo.h"

namespace nemlo::codec {

inline constexpr std::uint8_t kCmdHello = 0x81;
inline constexpr std::uint8_t kCmdParameterRead = 0x82;
inline constexpr std::uint8_t kCmdParameterWrite = 0x83;
inline constexpr std::uint8_t kCmdFlash = 0x84;
inline constexpr std::uint8_t kCmdLockResult = 0x85;
inline constexpr std::uint8_t kCmdMeasure = 0x86;
inline constexpr std::uint8_t kCmdStartStream = 0x87;
inline constexpr std::uint8_t kCmdStopStream = 0x88;

// The data byte a flash request carries, and the acknowledgement it expects.
inline constexpr std::uint8_t kFlashSave = 0xAA;
inline constexpr std::uint8_t kFlashRestore = 0x69;

// The sensor's time to act on a request before it answers: the pause before
// a measurement reply and a flash acknowledgement, after a parameter write
// run, and after a raw request.
inline constexpr std::uint32_t kReplyWaitMs = 10;

inline constexpr std::uint32_t kHelloReplyLength = 16;
inline constexpr std::uint32_t kValueReplyLength = 4;  // measure and stream result
inline constexpr std::uint32_t kByteReplyLength = 2;   // parameter byte and flash acknowledgement

using ShortFrame = std::array<std::uint8_t, 2>;
using ParameterReadFrame = std::array<std::uint8_t, 4>;
using ParameterWriteFrame = std::array<std::uint8_t, 6>;
using FlashFrame = std::array<std::uint8_t, 4>;

// Hello, measure and the parameter commands carry the address as it is;
// flash, lock result and the stream commands only its low 7 bits.
constexpr std::uint8_t plain_address(std::int32_t address) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(address) & 0xFFu);
}
constexpr std::uint8_t masked_address(std::int32_t address) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(address) & 0x7Fu);
}

constexpr std::uint8_t low_nibble_byte(std::uint8_t d) noexcept {
    return static_cast<std::uint8_t>(0x80u | (d & 0x0Fu));
}
constexpr std::uint8_t high_nibble_byte(std::uint8_t d) noexcept { return static_cast<std::uint8_t>(0x80u | (d >> 4)); }

constexpr ShortFrame hello_request(std::int32_t address) noexcept { return {plain_address(address), kCmdHello}; }
constexpr ShortFrame measure_request(std::int32_t address) noexcept { return {plain_address(address), kCmdMeasure}; }
constexpr ShortFrame lock_result_request(std::int32_t address) noexcept {
    return {masked_address(address), kCmdLockResult};
}
constexpr ShortFrame start_stream_request(std::int32_t address) noexcept {
    return {masked_address(address), kCmdStartStream};
}
constexpr ShortFrame stop_stream_request(std::int32_t address) noexcept {
    return {masked_address(address), kCmdStopStream};
}

constexpr ParameterReadFrame parameter_read_request(std::int32_t address, std::uint8_t index) noexcept {
    return {plain_address(address), kCmdParameterRead, low_nibble_byte(index), high_nibble_byte(index)};
}
constexpr ParameterWriteFrame parameter_write_request(std::int32_t address, std::uint8_t index,
                                                      std::uint8_t value) noexcept {
    return {plain_address(address),  kCmdParameterWrite,     low_nibble_byte(index),
            high_nibble_byte(index), low_nibble_byte(value), high_nibble_byte(value)};
}

constexpr FlashFrame flash_request(std::int32_t address, std::uint8_t what) noexcept {
    return {masked_address(address), kCmdFlash, low_nibble_byte(what), high_nibble_byte(what)};
}
constexpr FlashFrame flash_save_request(std::int32_t address) noexcept { return flash_request(address, kFlashSave); }
constexpr FlashFrame flash_restore_request(std::int32_t address) noexcept {
    return flash_request(address, kFlashRestore);
}

// Index of the i-th byte of a run on the wire: wraps at 256.
constexpr std::uint8_t run_index(std::int32_t first, std::uint32_t i) noexcept {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(first) + i) & 0xFFu);
}

// One data byte from a nibble pair, low nibble first.
constexpr std::uint8_t decode_byte(const std::uint8_t* r) noexcept {
    return static_cast<std::uint8_t>(((r[1] & 0x0Fu) << 4) | (r[0] & 0x0Fu));
}

// A 16-bit value from four nibble bytes, least significant first.
constexpr std::uint16_t decode_value(const std::uint8_t* r) noexcept {
    return static_cast<std::uint16_t>(((r[3] & 0x0Fu) << 12) | ((r[2] & 0x0Fu) << 8) | ((r[1] & 0x0Fu) << 4) |
                                      (r[0] & 0x0Fu));
}

constexpr HelloRecord decode_hello(const std::uint8_t* r) noexcept {
    std::uint8_t d[8] = {};
    for (std::size_t k = 0; k < 8; ++k) d[k] = decode_byte(r + 2 * k);
    HelloRecord record{};
    record.byte0 = d[0];
    record.byte1 = d[1];
    record.word0 = static_cast<std::uint16_t>(d[2] | (d[3] << 8));
    record.word1 = static_cast<std::uint16_t>(d[4] | (d[5] << 8));
    record.word2 = static_cast<std::uint16_t>(d[6] | (d[7] << 8));
    return record;
}

// A flash acknowledgement is good when it echoes the data byte sent.
constexpr bool flash_acknowledged(const std::uint8_t* r, std::uint8_t what) noexcept { return decode_byte(r) == what; }

}  // namespace nemlo::codec
