#include "hex_text.h"

namespace nemlo::common {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::uint8_t value) {
    out += kHexDigits[value >> 4];
    out += kHexDigits[value & 0xF];
}

}  // namespace

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        append_hex(out, bytes[i]);
    }
    return out;
}

std::string hex_byte(std::uint8_t byte) {
    std::string out = "0x";
    append_hex(out, byte);
    return out;
}

}  // namespace nemlo::common
