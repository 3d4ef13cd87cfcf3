// Only this file sees the kernel's termios layout; see linux_termios2.h.
#include "port/posix/linux_termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "port/posix/raw_mode.h"

namespace nemlo::posix {
namespace {

static_assert(NCCS == kKernelControlChars, "the kernel keeps this many control characters");

int ioctl_retry(int fd, unsigned long request, termios2* t) noexcept {
    int rc = -1;
    do {
        rc = ::ioctl(fd, request, t);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

bool termios2_apply(int fd, const LineFlags& line, std::uint32_t baud, bool standard) noexcept {
    termios2 t{};
    // c_line (the line discipline) stays as it is.
    if (ioctl_retry(fd, TCGETS2, &t) != 0) return false;
    t.c_iflag = line.iflag;
    t.c_oflag = line.oflag;
    t.c_lflag = line.lflag;
    for (std::size_t i = 0; i < kKernelControlChars; ++i) t.c_cc[i] = line.cc[i];

    // Input and output both at the rate asked for: CIBAUD never keeps what
    // an earlier rate left there.
    const tcflag_t code = standard ? (line.cflag & CBAUD) : BOTHER;
    t.c_cflag = (line.cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD)) | code | (code << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    return ioctl_retry(fd, TCSETS2, &t) == 0;
}

bool termios2_make_raw(int fd) noexcept {
    termios2 t{};
    if (ioctl_retry(fd, TCGETS2, &t) != 0) return false;
    make_raw(t);
    return ioctl_retry(fd, TCSETS2, &t) == 0;
}

bool termios2_get_speed(int fd, std::uint32_t& baud) noexcept {
    termios2 t{};
    if (ioctl_retry(fd, TCGETS2, &t) != 0) return false;
    baud = t.c_ospeed;
    return true;
}

}  // namespace nemlo::posix
