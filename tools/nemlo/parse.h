// Strict parsing of the tool's numeric and hex arguments.
//
// Everything the user types is checked here before a port is opened, so a
// half-understood request never reaches a sensor. Nothing is guessed: no
// sign, no spaces, no suffix, no octal, nothing beyond 32 bits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nemlo::cli {

// Decimal digits ("10", leading zeros allowed and still decimal) or "0x"/"0X"
// and hex digits. nullopt when malformed or above max.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max = UINT32_MAX);

// One argument of hex bytes, appended to out: "81" or "0x81" (one byte, one or
// two digits), or an even run of digits "0181" (several bytes, in order).
// Returns false and leaves out unchanged when the argument is anything else.
bool append_hex_bytes(std::string_view text, std::vector<std::uint8_t>& out);

// Seconds as digits with an optional fraction of up to three digits ("2",
// "0.25"); nullopt when malformed or above max_seconds.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text, std::uint32_t max_seconds = UINT32_MAX);

}  // namespace nemlo::cli
