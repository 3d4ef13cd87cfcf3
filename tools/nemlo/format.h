// How results are printed: numbers in decimal, bytes in hex; with --json one
// object per line, every number a plain JSON number.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nemlo::cli {

// "01 81 AA": two upper-case digits per byte, one space between; "" for none.
std::string hex_bytes(std::span<const std::uint8_t> bytes);

// "0x01 0x81 0xAA", or in decimal "1 129 170": what param get prints, in a
// form param set takes back.
std::string prefixed_hex_bytes(std::span<const std::uint8_t> bytes);
std::string decimal_bytes(std::span<const std::uint8_t> bytes);

// "0xAB".
std::string hex_byte(std::uint8_t byte);

// A JSON string literal, quotes included, with control characters escaped;
// valid UTF-8 whatever the bytes given (see json_text.h).
std::string json_string(const std::string& text);

// The system's text for errno `error`, starting in lower case as the rest
// of a message goes on ("permission denied").
std::string error_text(int error);

// "[1,129,170]".
std::string json_array(std::span<const std::uint8_t> bytes);

// The hello record, as the sensor's eight bytes decode.
struct HelloFields {
    std::uint8_t byte0;
    std::uint8_t byte1;
    std::uint16_t word0;
    std::uint16_t word1;
    std::uint16_t word2;
};

// "byte0=0x4E byte1=0x01 word0=0x0102 word1=0x3039 word2=0x0010".
std::string hello_text(const HelloFields& hello);
// {"byte0":78,"byte1":1,"word0":258,"word1":12345,"word2":16}.
std::string hello_json(const HelloFields& hello);

}  // namespace nemlo::cli
