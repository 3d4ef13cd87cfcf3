// The library's pauses: every wait an operation makes (10 ms after a paced
// byte, 1 ms before a USB read, ...) ends in pause_ms, the platform's most
// precise sleep on a monotonic clock. The frame layer owns it, so every
// backend sleeps the same way and none borrows another backend, or PortLock,
// to do so. One file per platform: clock_linux.cpp, clock_darwin.cpp,
// clock_win32.cpp.
#pragma once

#include <cstdint>

namespace nemlo {

// Returns once ms milliseconds have passed, signals or not; 0 returns at once.
void pause_ms(std::uint32_t ms) noexcept;

}  // namespace nemlo
