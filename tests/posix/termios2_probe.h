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
// Sets the two rates apart, as any exact rates (BOTHER), leaving the rest of
// the line as it is: glibc's cfsetispeed cannot, it moves the output rate.
bool set_line_rates(int fd, const LineRates& rates) noexcept;

}  // namespace nemlo::test
