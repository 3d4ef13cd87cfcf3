// Translation between the Win32 serial state record and termios, kept free
// of system calls so the mapping can be checked without a device (a
// pseudo-terminal silently drops parity and data-size settings).
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>

#include "port/port.h"

namespace nemlo::posix {

// The Bxxx constant for a rate, if the platform has one.
std::optional<speed_t> standard_speed(std::uint32_t baud) noexcept;
// The rate a Bxxx constant stands for; 0 for one this table does not know.
std::uint32_t speed_rate(speed_t speed) noexcept;

// Rewrites `t` for the line the record describes, in raw mode with
// non-blocking reads (VMIN = VTIME = 0). Fields the record says nothing
// about stay as they were. Returns true when the rate was a standard one
// and is set in `t`; false when the caller has to apply it with the
// platform's custom-rate call (the speed in `t` is then left unchanged).
bool dcb_to_termios(const Dcb& dcb, termios& t) noexcept;

// Fills the record from termios. `baud` is the line's actual rate;
// `modem_lines` the TIOCM_* bits if the driver reports them (a
// pseudo-terminal does not: DTR and RTS then read as enabled).
void termios_to_dcb(const termios& t, std::uint32_t baud, std::optional<int> modem_lines, Dcb& dcb) noexcept;

}  // namespace nemlo::posix
