// The other POSIX systems: plain tcsetattr, so only the rates a Bxxx
// constant names.
#include <cstdint>

#include "port/posix/line_os.h"
#include "port/posix/termios_line.h"

namespace nemlo::posix {

bool os_make_raw(int fd) noexcept { return termios_make_raw(fd); }

bool os_apply_line(int fd, const termios& t, std::uint32_t, bool standard) noexcept {
    if (!set_attributes(fd, t)) return false;
    return standard;
}

void os_actual_speed(int, speed_t, std::uint32_t&) noexcept {}

}  // namespace nemlo::posix
