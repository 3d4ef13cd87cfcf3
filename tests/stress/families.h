// The two families of exported functions as one table each, so a test body
// written once runs against serial ports and USB bridges alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Nemlo.h"
#include "operation_list.h"  // src/abi: the operations, by their exported names

namespace nemlo::test {

// One member per row of the operation list, each the exported function.
struct Family {
    const char* name;
#define NEMLO_TEST_FAMILY_MEMBER(name, Export, parameters, arguments) decltype(&Nemlo_##Export) name;
    NEMLO_OPERATIONS(NEMLO_TEST_FAMILY_MEMBER)
#undef NEMLO_TEST_FAMILY_MEMBER
};

#define NEMLO_TEST_SERIAL(name, Export, parameters, arguments) &Nemlo_##Export,
#define NEMLO_TEST_USB(name, Export, parameters, arguments) &Nemlo_FTDI_##Export,
inline constexpr Family kSerialFamily{"serial", NEMLO_OPERATIONS(NEMLO_TEST_SERIAL)};
inline constexpr Family kUsbFamily{"usb", NEMLO_OPERATIONS(NEMLO_TEST_USB)};
#undef NEMLO_TEST_SERIAL
#undef NEMLO_TEST_USB

// What the sensor sends for hello: d0..d7 as nibble bytes, low nibble first.
inline std::array<std::uint8_t, 16> hello_reply_bytes(const std::array<std::uint8_t, 8>& d) {
    std::array<std::uint8_t, 16> r{};
    for (std::size_t k = 0; k < d.size(); ++k) {
        r[2 * k] = static_cast<std::uint8_t>(0x80u | (d[k] & 0x0Fu));
        r[2 * k + 1] = static_cast<std::uint8_t>(0x80u | (d[k] >> 4));
    }
    return r;
}

// The record the library fills from those eight bytes.
inline bool same_record(const HelloRecord& r, const std::array<std::uint8_t, 8>& d) {
    return r.byte0 == d[0] && r.byte1 == d[1] && r.word0 == (d[2] | d[3] << 8) && r.word1 == (d[4] | d[5] << 8) &&
           r.word2 == (d[6] | d[7] << 8);
}

}  // namespace nemlo::test
