// Only this file sees the kernel's termios layout; see linux_termios2.h.
#include "port/posix/linux_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace nemlo::posix {
namespace {

int ioctl_retry(int fd, unsigned long request, termios2* t) noexcept {
    int rc = -1;
    do {
        rc = ::ioctl(fd, request, t);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

bool termios2_set_speed(int fd, std::uint32_t baud) noexcept {
#if defined(TCGETS2) && defined(BOTHER)
    termios2 t{};
    if (ioctl_retry(fd, TCGETS2, &t) != 0) return false;
    // Both directions get the same explicit rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl_retry(fd, TCSETS2, &t) == 0;
#else
    (void)fd;
    (void)baud;
    return false;
#endif
}

bool termios2_get_speed(int fd, std::uint32_t& baud) noexcept {
#if defined(TCGETS2)
    termios2 t{};
    if (ioctl_retry(fd, TCGETS2, &t) != 0) return false;
    baud = t.c_ospeed;
    return true;
#else
    (void)fd;
    (void)baud;
    return false;
#endif
}

}  // namespace nemlo::posix
