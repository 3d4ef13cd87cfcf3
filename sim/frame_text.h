// Frames and replies in words, for nemlo-sim --trace:
//   "measure, address 1"
//   "parameter write, address 1, index 0x10, value 0x0C"
//   "value 4660", "acknowledgement 0xAA", "hello record 4E 01 02 01 39 30 10 00"
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nemlo::sim {

// "01 86".
std::string hex_text(std::span<const std::uint8_t> bytes);

// A complete request frame (address byte first).
std::string describe_request(std::span<const std::uint8_t> frame);

// What `reply` says as an answer to `request` (empty: a stream result).
std::string describe_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

}  // namespace nemlo::sim
