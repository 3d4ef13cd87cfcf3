// The plain termios steps the systems without a call of their own share
// (line_darwin.cpp, line_termios.cpp).
#pragma once

#include <termios.h>

#include <cerrno>

#include "port/posix/raw_mode.h"

namespace nemlo::posix {

// tcsetattr, restarted when a signal interrupts it.
inline bool set_attributes(int fd, const termios& t) noexcept {
    int rc = -1;
    do {
        rc = ::tcsetattr(fd, TCSANOW, &t);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

inline bool termios_make_raw(int fd) noexcept {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    make_raw(t);
    return set_attributes(fd, t);
}

}  // namespace nemlo::posix
