/*
 * Turns argument text into a bounded number, raw bytes or a duration, and refuses the whole
 * argument when one character does not fit. Characters are judged by hex_digit, and accumulate
 * builds numbers from its results under a base and a limit. The public functions cut off a prefix
 * or split at the dot before handing the digits to these helpers.
 */
#include "parse.h"

namespace nemlo::cli {
namespace {

std::optional<std::uint8_t> hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

bool has_hex_prefix(std::string_view text) noexcept {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Accumulates in 64 bits and gives up as soon as the value passes max, so
// no run of digits can wrap around.
std::optional<std::uint32_t> accumulate(std::string_view digits, std::uint32_t base, std::uint32_t max) {
    // Refuses a bare "0x", whose prefix is already cut off here, as well as empty text.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        const auto d = hex_digit(c);
        // The base test lets decimal share hex_digit: 'a' maps to 10 and is refused in base 10.
        if (!d || *d >= base) return std::nullopt;
        value = value * base + *d;
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
    if (has_hex_prefix(text)) return accumulate(text.substr(2), 16, max);
    return accumulate(text, 10, max);
}

bool append_hex_bytes(std::string_view text, std::vector<std::uint8_t>& out) {
    const bool prefixed = has_hex_prefix(text);
    const std::string_view digits = prefixed ? text.substr(2) : text;
    if (digits.empty()) return false;
    // A prefix allows one byte only, so "0x0181" is refused while "0181" gives 01 and 81.
    if (prefixed || digits.size() == 1) {
        if (digits.size() > 2) return false;
        const auto value = accumulate(digits, 16, 0xFF);
        if (!value) return false;
        out.push_back(static_cast<std::uint8_t>(*value));
        return true;
    }
    if (digits.size() % 2 != 0) return false;
    // Collected aside so that a bad digit late in the run, as in "01zz", leaves out untouched.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const auto hi = hex_digit(digits[i]);
        const auto lo = hex_digit(digits[i + 1]);
        if (!hi || !lo) return false;
        bytes.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text, std::uint32_t max_seconds) {
    const auto dot = text.find('.');
    // Without a dot, find gives npos and substr takes the whole text.
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
    if (fraction.size() > 3) return std::nullopt;
    if (whole.empty() && fraction.empty()) return std::nullopt;
    std::uint32_t seconds = 0;
    if (!whole.empty()) {
        const auto value = accumulate(whole, 10, max_seconds);
        if (!value) return std::nullopt;
        seconds = *value;
    }
    std::uint32_t millis = 0;
    if (!fraction.empty()) {
        const auto value = accumulate(fraction, 10, 999);
        if (!value) return std::nullopt;
        millis = *value;
        // Scales by the digits missing: "25" becomes 250 ms, while "025" stays 25.
        for (std::size_t i = fraction.size(); i < 3; ++i) millis *= 10;
    }
    // The limit is inclusive: with max_seconds 2, "2.000" passes and "2.001" does not.
    if (seconds == max_seconds && millis != 0) return std::nullopt;
    // Widened first, since 32 bits would wrap above 4294967 seconds.
    return std::chrono::milliseconds{std::int64_t{seconds} * 1000 + millis};
}

}  // namespace nemlo::cli
