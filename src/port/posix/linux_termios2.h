// Any line rate on Linux, through termios2 and BOTHER. The kernel's
// <asm/termbits.h> cannot share a translation unit with <termios.h>, so
// this interface speaks only plain types.
#pragma once

#include <cstdint>

namespace nemlo::posix {

// Sets input and output rate to `baud`, leaving every other field as it is.
bool termios2_set_speed(int fd, std::uint32_t baud) noexcept;
// The line's output rate as the kernel holds it, standard or not.
bool termios2_get_speed(int fd, std::uint32_t& baud) noexcept;

}  // namespace nemlo::posix
