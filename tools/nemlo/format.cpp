/*
 * Turns bytes, hello fields and errno values into the text the tool prints. Plain hex runs and
 * JSON escaping are handed to the common helpers, while the lists, the hello line and its JSON
 * object are built here by appending to a string. Each function returns a new string and leaves
 * the printing to its caller.
 */
#include "format.h"

#include "hex_text.h"
#include "json_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace nemlo::cli {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Goes from the highest digit down, so leading zeros are kept: 0x102 with 4 digits shifts by 12,
// 8, 4 and 0 and gives 0102. Higher bits are dropped; digits must not exceed 8, or the shift would
// pass the value's 32 bits.
void append_hex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t> bytes) { return common::hex_bytes(bytes); }

std::string prefixed_hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += hex_byte(b);
    }
    return out;
}

std::string decimal_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        // to_string takes the byte as an integer, so 65 prints as 65 and not as the letter A.
        out += std::to_string(b);
    }
    return out;
}

std::string hex_byte(std::uint8_t byte) { return common::hex_byte(byte); }

std::string json_string(const std::string& text) { return common::json_string(text); }

std::string error_text(int error) {
    // Copied at once, since a later strerror call may overwrite the library's buffer.
    std::string text = std::strerror(error);
    // "No such file or directory" -> "no such file or directory"; an
    // acronym ("EOF") keeps its case.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) != 0 &&
        std::islower(static_cast<unsigned char>(text[1])) != 0) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

std::string json_array(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ',';
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string hello_text(const HelloFields& hello) {
    std::string out;
    const auto field = [&out](const char* name, std::uint32_t value, int digits) {
        if (!out.empty()) out += ' ';
        out += name;
        out += "=0x";
        append_hex(out, value, digits);
    };
    field("byte0", hello.byte0, 2);
    field("byte1", hello.byte1, 2);
    field("word0", hello.word0, 4);
    field("word1", hello.word1, 4);
    field("word2", hello.word2, 4);
    return out;
}

std::string hello_json(const HelloFields& hello) {
    return "{\"byte0\":" + std::to_string(hello.byte0) + ",\"byte1\":" + std::to_string(hello.byte1) +
           ",\"word0\":" + std::to_string(hello.word0) + ",\"word1\":" + std::to_string(hello.word1) +
           ",\"word2\":" + std::to_string(hello.word2) + "}";
}

}  // namespace nemlo::cli
