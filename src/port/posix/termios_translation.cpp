#include "port/posix/termios_translation.h"

#include <sys/ioctl.h>

#include "port/posix/raw_mode.h"

namespace nemlo::posix {
namespace {

struct SpeedEntry {
    std::uint32_t rate;
    speed_t speed;
};

// Every rate the platform can name; the ones past B38400 are extensions
// that not every system defines.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},         {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},       {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

constexpr std::uint32_t field(std::uint32_t flags, std::uint32_t mask, std::uint32_t shift) noexcept {
    return (flags & mask) >> shift;
}

constexpr tcflag_t data_bits(std::uint8_t byte_size) noexcept {
    switch (byte_size) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

constexpr std::uint8_t byte_size(tcflag_t cflag) noexcept {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

}  // namespace

std::optional<speed_t> standard_speed(std::uint32_t baud) noexcept {
    for (const SpeedEntry& e : kSpeeds) {
        if (e.rate == baud) return e.speed;
    }
    return std::nullopt;
}

std::uint32_t speed_rate(speed_t speed) noexcept {
    for (const SpeedEntry& e : kSpeeds) {
        if (e.speed == speed) return e.rate;
    }
    return 0;
}

bool dcb_to_termios(const Dcb& dcb, termios& t) noexcept {
    make_raw(t);

    // No modem control (the sensor has no carrier line), receiver on.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    t.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    t.c_cflag |= CLOCAL | CREAD | data_bits(dcb.ByteSize);

    switch (dcb.Parity) {
        case kOddParity:
            t.c_cflag |= PARENB | PARODD;
            break;
        case kEvenParity:
            t.c_cflag |= PARENB;
            break;
#ifdef CMSPAR
        // Stick parity: PARODD chooses a parity bit that is always one.
        case kMarkParity:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case kSpaceParity:
            t.c_cflag |= PARENB | CMSPAR;
            break;
#endif
        // Without stick parity (Darwin) mark and space fall back to none.
        default:
            break;
    }
    // Termios has no 1.5 stop bits of its own: UARTs give 1.5 for CSTOPB
    // with five data bits.
    if (dcb.StopBits != kOneStopBit) t.c_cflag |= CSTOPB;

    const std::uint32_t flags = dcb.flags;
    if ((flags & dcb_flag::kParity) != 0) t.c_iflag |= INPCK;
    const std::uint32_t rts = field(flags, dcb_flag::kRtsControlMask, dcb_flag::kRtsControlShift);
    if ((flags & dcb_flag::kOutxCtsFlow) != 0 || rts == 2) t.c_cflag |= CRTSCTS;
    if ((flags & dcb_flag::kOutX) != 0) t.c_iflag |= IXON;
    if ((flags & dcb_flag::kInX) != 0) t.c_iflag |= IXOFF;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    const std::optional<speed_t> speed = standard_speed(dcb.BaudRate);
    if (!speed) return false;
    cfsetispeed(&t, *speed);
    cfsetospeed(&t, *speed);
    return true;
}

void termios_to_dcb(const termios& t, std::uint32_t baud, std::optional<int> modem_lines, Dcb& dcb) noexcept {
    dcb = Dcb{};
    dcb.DCBlength = sizeof(Dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = byte_size(t.c_cflag);

    if ((t.c_cflag & PARENB) == 0) {
        dcb.Parity = kNoParity;
    } else {
        const bool odd = (t.c_cflag & PARODD) != 0;
        bool stick = false;
#ifdef CMSPAR
        stick = (t.c_cflag & CMSPAR) != 0;
#endif
        dcb.Parity = stick ? (odd ? kMarkParity : kSpaceParity) : (odd ? kOddParity : kEvenParity);
    }
    dcb.StopBits = (t.c_cflag & CSTOPB) != 0 ? kTwoStopBits : kOneStopBit;

    // Termios has no text mode: every port is binary.
    std::uint32_t flags = dcb_flag::kBinary;
    if ((t.c_iflag & INPCK) != 0) flags |= dcb_flag::kParity;
    if ((t.c_iflag & IXON) != 0) flags |= dcb_flag::kOutX;
    if ((t.c_iflag & IXOFF) != 0) flags |= dcb_flag::kInX;

    const bool dtr_up = !modem_lines || (*modem_lines & TIOCM_DTR) != 0;
    const bool rts_up = !modem_lines || (*modem_lines & TIOCM_RTS) != 0;
    std::uint32_t rts_control = rts_up ? 1u : 0u;
    if ((t.c_cflag & CRTSCTS) != 0) {
        // Hardware flow control watches CTS and drives RTS.
        flags |= dcb_flag::kOutxCtsFlow;
        rts_control = 2;
    }
    flags |= (dtr_up ? 1u : 0u) << dcb_flag::kDtrControlShift;
    flags |= rts_control << dcb_flag::kRtsControlShift;
    dcb.flags = flags;

    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

}  // namespace nemlo::posix
