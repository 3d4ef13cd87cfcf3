// macOS: tcsetattr for the state and the standard rates, IOSSIOSPEED for
// any other rate.
#include <IOKit/serial/ioss.h>

#include <cstdint>

#include "port/posix/line_os.h"
#include "port/posix/termios_line.h"

namespace nemlo::posix {

bool os_make_raw(int fd) noexcept { return termios_make_raw(fd); }

bool os_apply_line(int fd, const termios& t, std::uint32_t baud, bool standard) noexcept {
    termios applied = t;
    // The driver may refuse the previous custom rate in tcsetattr; the
    // real one follows through IOSSIOSPEED.
    if (!standard) {
        ::cfsetispeed(&applied, B9600);
        ::cfsetospeed(&applied, B9600);
    }
    if (!set_attributes(fd, applied)) return false;
    if (standard) return true;
    speed_t speed = baud;
    return ioctl_retry(fd, IOSSIOSPEED, &speed) == 0;
}

// Darwin's speed_t is the rate itself, whatever its value.
void os_actual_speed(int, speed_t speed, std::uint32_t& baud) noexcept {
    if (baud == 0) baud = static_cast<std::uint32_t>(speed);
}

}  // namespace nemlo::posix
