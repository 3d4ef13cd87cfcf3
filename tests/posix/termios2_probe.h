// The line rates exactly as the Linux kernel holds them, read independently
// of the library's own termios2 code.
#pragma once

#include <cstdint>

namespace nemlo::test {

struct LineRates {
    std::uint32_t input;
    std::uint32_t output;
};

bool read_line_rates(int fd, LineRates& rates) noexcept;

}  // namespace nemlo::test
