// The raw line, for either termios record: <termios.h>'s termios or the
// Linux kernel's termios2 (which cannot share a translation unit with it).
// Both name their flags alike, so the includer brings the header whose
// record it passes.
//
// Raw: bytes pass untouched both ways, nothing is echoed, no character
// raises a signal, edits a line or stops output, and a read returns what is
// there at once (VMIN = VTIME = 0). The character format, the modem control
// and the rate (c_cflag) are left as they are.
#pragma once

namespace nemlo::posix {

template <class Record>
void make_raw(Record& t) noexcept {
    using Flag = decltype(t.c_iflag);
    t.c_iflag &= ~static_cast<Flag>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                    IXOFF | IXANY | IMAXBEL);
#ifdef IUCLC
    t.c_iflag &= ~static_cast<Flag>(IUCLC);
#endif
#ifdef IUTF8
    t.c_iflag &= ~static_cast<Flag>(IUTF8);
#endif
    t.c_oflag &= ~static_cast<Flag>(OPOST);
    t.c_lflag &= ~static_cast<Flag>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP);
#ifdef ECHOCTL
    t.c_lflag &= ~static_cast<Flag>(ECHOCTL | ECHOKE);
#endif
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

}  // namespace nemlo::posix
