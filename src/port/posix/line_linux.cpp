// Linux: the whole line state in one TCSETS2 ioctl (see linux_termios2.h).
#include <cstddef>
#include <cstdint>

#include "port/posix/line_os.h"
#include "port/posix/linux_termios2.h"

namespace nemlo::posix {

bool os_make_raw(int fd) noexcept { return termios2_make_raw(fd); }

bool os_apply_line(int fd, const termios& t, std::uint32_t baud, bool standard) noexcept {
    LineFlags line{static_cast<std::uint32_t>(t.c_iflag),
                   static_cast<std::uint32_t>(t.c_oflag),
                   static_cast<std::uint32_t>(t.c_cflag),
                   static_cast<std::uint32_t>(t.c_lflag),
                   {}};
    static_assert(sizeof t.c_cc >= kKernelControlChars, "<termios.h> keeps the kernel's characters");
    for (std::size_t i = 0; i < kKernelControlChars; ++i) line.cc[i] = t.c_cc[i];
    return termios2_apply(fd, line, baud, standard);
}

// The kernel's own record also holds rates no Bxxx constant names.
void os_actual_speed(int fd, speed_t, std::uint32_t& baud) noexcept {
    std::uint32_t actual = 0;
    if (termios2_get_speed(fd, actual)) baud = actual;
}

}  // namespace nemlo::posix
