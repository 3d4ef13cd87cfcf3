// The whole line state in one TCSETS2 ioctl on Linux: any rate (BOTHER),
// and no second guess. glibc's tcsetattr reads the settings back and
// reports EINVAL when the driver dropped a flag (a pseudo-terminal drops
// PARENB), though the kernel applied everything else; TCSETS2 fails only
// when the kernel itself refused.
//
// The kernel's <asm/termbits.h> cannot share a translation unit with
// <termios.h>, so this interface speaks only plain types.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nemlo::posix {

// The control characters the kernel keeps (its NCCS); <termios.h> gives
// them the same indices.
inline constexpr std::size_t kKernelControlChars = 19;

// The termios fields as <termios.h> spells them (same bits on Linux).
struct LineFlags {
    std::uint32_t iflag;
    std::uint32_t oflag;
    std::uint32_t cflag;
    std::uint32_t lflag;
    std::array<std::uint8_t, kKernelControlChars> cc;
};

// Applies the flags and the rate, input and output alike, in one call. A
// `standard` rate is the one CBAUD of `line.cflag` names (as cfsetospeed
// set it); any other `baud` goes as BOTHER with the exact number.
bool termios2_apply(int fd, const LineFlags& line, std::uint32_t baud, bool standard) noexcept;
// Makes the line raw (see raw_mode.h), keeping format and rate.
bool termios2_make_raw(int fd) noexcept;
// The line's output rate as the kernel holds it, standard or not.
bool termios2_get_speed(int fd, std::uint32_t& baud) noexcept;

}  // namespace nemlo::posix
