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

}  // namespace nemlo::test
