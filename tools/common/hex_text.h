// Bytes in hex, as every tool shows them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nemlo::common {

// "01 81 AA": two upper-case digits per byte, one space between; "" for none.
std::string hex_bytes(std::span<const std::uint8_t> bytes);
// "0xAB".
std::string hex_byte(std::uint8_t byte);

}  // namespace nemlo::common
