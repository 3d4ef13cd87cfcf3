// The sensor's side of the wire, written from the protocol's description
// alone: the simulated sensor never borrows the library's codec, so a fault
// there shows up against it as a request the sensor does not take or a reply
// the host reads wrongly.
//
// A request is the address byte, a command byte (0x80 plus the command code,
// 0x81 to 0x88) and data as nibble bytes, 0x80 plus four bits, each data
// byte as its low nibble first. The sensor answers with its data the same
// way; a host takes only the low four bits of each reply byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nemlo::sim::wire {

inline constexpr std::uint8_t kCmdHello = 0x81;
inline constexpr std::uint8_t kCmdParameterRead = 0x82;
inline constexpr std::uint8_t kCmdParameterWrite = 0x83;
inline constexpr std::uint8_t kCmdFlash = 0x84;
inline constexpr std::uint8_t kCmdLockResult = 0x85;
inline constexpr std::uint8_t kCmdMeasure = 0x86;
inline constexpr std::uint8_t kCmdStartStream = 0x87;
inline constexpr std::uint8_t kCmdStopStream = 0x88;

// Each command as the sensor meets it: the whole frame's length, whether it
// carries the address in 7 bits only, and how many bytes the sensor answers.
struct Command {
    std::uint8_t code;
    const char* name;
    std::size_t frame_length;
    bool masked_address;
    std::size_t reply_length;
};

inline constexpr std::array<Command, 8> kCommands{{
    {kCmdHello, "hello", 2, false, 16},
    {kCmdParameterRead, "parameter read", 4, false, 2},
    {kCmdParameterWrite, "parameter write", 6, false, 0},
    {kCmdFlash, "flash", 4, true, 2},
    {kCmdLockResult, "lock result", 2, true, 0},
    {kCmdMeasure, "measure", 2, false, 4},
    {kCmdStartStream, "start stream", 2, true, 0},
    {kCmdStopStream, "stop stream", 2, true, 0},
}};

// Null for a byte that is no command.
constexpr const Command* find_command(std::uint8_t code) noexcept {
    for (const Command& c : kCommands) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

inline constexpr std::size_t kHelloReplyLength = 16;
inline constexpr std::size_t kValueReplyLength = 4;  // a measurement, and every stream result
inline constexpr std::size_t kByteReplyLength = 2;   // a parameter byte, a flash acknowledgement

// The one data byte of a flash request, which the sensor echoes once done.
inline constexpr std::uint8_t kFlashSave = 0xAA;
inline constexpr std::uint8_t kFlashRestore = 0x69;

// The address byte a frame of the command must carry to reach a sensor at
// `address`.
constexpr std::uint8_t address_byte(std::uint8_t address, bool masked) noexcept {
    return masked ? static_cast<std::uint8_t>(address & 0x7Fu) : address;
}

constexpr bool is_nibble_byte(std::uint8_t b) noexcept { return (b & 0xF0u) == 0x80u; }

// The data byte of a nibble pair (request or reply), low nibble first; only
// the low four bits of each byte count.
constexpr std::uint8_t data_byte(const std::uint8_t* pair) noexcept {
    return static_cast<std::uint8_t>((std::uint32_t{pair[0]} & 0x0Fu) | (std::uint32_t{pair[1]} & 0x0Fu) << 4);
}

// A data byte as the sensor sends it.
constexpr std::array<std::uint8_t, 2> nibble_pair(std::uint8_t d) noexcept {
    const std::uint32_t v = d;
    return {static_cast<std::uint8_t>(0x80u | (v & 0x0Fu)), static_cast<std::uint8_t>(0x80u | (v >> 4))};
}

// A 16-bit value as four nibble bytes, bits 0-3 first, bits 12-15 last.
constexpr std::array<std::uint8_t, kValueReplyLength> value_bytes(std::uint16_t value) noexcept {
    std::array<std::uint8_t, kValueReplyLength> out{};
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<std::uint8_t>(0x80u | ((std::uint32_t{value} >> (4 * k)) & 0x0Fu));
    }
    return out;
}

// The value four reply bytes carry.
constexpr std::uint16_t value_of(const std::uint8_t* bytes) noexcept {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < kValueReplyLength; ++k) v |= (std::uint32_t{bytes[k]} & 0x0Fu) << (4 * k);
    return static_cast<std::uint16_t>(v);
}

}  // namespace nemlo::sim::wire
