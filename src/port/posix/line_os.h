// What differs between the POSIX systems in driving a line: how it is made
// raw, how a state and a rate are applied, and what rate the system really
// holds. One file each, listed once in this folder's CMakeLists.txt:
// line_linux.cpp (one TCSETS2 ioctl, any rate), line_darwin.cpp (tcsetattr
// and IOSSIOSPEED for rates no Bxxx constant names) and line_termios.cpp
// (plain tcsetattr, standard rates only) for the other systems.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>

namespace nemlo::posix {

// ioctl, restarted when a signal interrupts it.
inline int ioctl_retry(int fd, unsigned long request, void* arg) noexcept {
    int rc = -1;
    do {
        rc = ::ioctl(fd, request, arg);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Raw from the moment the port is open, before any setting can be refused:
// a line left in the terminal's cooked mode would echo the sensor's replies
// back to it, turn CR into LF, and stop all output at one XOFF byte (0x13),
// with PortLock held.
bool os_make_raw(int fd) noexcept;

// The line state `t` (already made from the record) and the rate, applied
// as one; false only when the system refused them. A `standard` rate is the
// one t's speed names; any other `baud` is applied as the exact number,
// where the system can.
bool os_apply_line(int fd, const termios& t, std::uint32_t baud, bool standard) noexcept;

// Replaces `baud` (the rate the line's `speed` names in the Bxxx table, 0
// for none) with the one the system holds where it keeps rates no Bxxx
// constant names; leaves it otherwise.
void os_actual_speed(int fd, speed_t speed, std::uint32_t& baud) noexcept;

}  // namespace nemlo::posix
