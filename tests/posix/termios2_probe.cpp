/*
 * Reads and sets a tty's input and output rates as plain numbers through the kernel's termios2
 * ioctls.
 */
#include "termios2_probe.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace nemlo::test {

bool read_line_rates(int fd, LineRates& rates) noexcept {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    rates = {t.c_ispeed, t.c_ospeed};
    return true;
}

bool set_line_rates(int fd, const LineRates& rates) noexcept {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    // TCGETS2 filled t first, so clearing just the two speed fields keeps the other settings.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | CIBAUD);
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = rates.input;
    t.c_ospeed = rates.output;
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace nemlo::test
