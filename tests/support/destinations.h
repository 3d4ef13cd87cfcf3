// Everything an operation may write to, filled with a sentinel, so a test
// can tell exactly what a call touched.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "Nemlo.h"

namespace nemlo::test {

inline constexpr std::uint8_t kSentinel = 0xA5;

struct Destinations {
    HelloRecord hello;
    std::uint16_t value;
    std::int32_t parameter;
    std::array<std::uint8_t, 260> bytes;
    std::uint32_t reply_length;
    Destinations() { std::memset(this, kSentinel, sizeof *this); }
    bool untouched() const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(this);
        for (std::size_t i = 0; i < sizeof *this; ++i)
            if (p[i] != kSentinel) return false;
        return true;
    }
};

// A sensor's reply: every data byte as two nibble bytes, low nibble first.
inline std::vector<std::uint8_t> nibbles(std::initializer_list<std::uint8_t> data) {
    std::vector<std::uint8_t> r;
    for (auto d : data) {
        r.push_back(static_cast<std::uint8_t>(0x80 | (d & 0x0F)));
        r.push_back(static_cast<std::uint8_t>(0x80 | (d >> 4)));
    }
    return r;
}

inline const std::vector<std::uint8_t> kHelloReply = nibbles({0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F});
inline const std::vector<std::uint8_t> kMeasureReply = {0x81, 0x82, 0x83, 0x84};

}  // namespace nemlo::test
