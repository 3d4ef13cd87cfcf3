// The DCB <-> termios mapping, checked on the records themselves: a
// pseudo-terminal forces CS8 and drops PARENB, so reading a pty back could
// never show a wrong parity or data size.
#include "port/posix/termios_translation.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace nemlo::posix {
namespace {

// The DTR and RTS controls are small numbers inside the flags word, not single bits: 1 shifted
// into place means enabled, 2 means handshake.
constexpr std::uint32_t kDtrEnable = 1u << dcb_flag::kDtrControlShift;
constexpr std::uint32_t kRtsEnable = 1u << dcb_flag::kRtsControlShift;
constexpr std::uint32_t kRtsHandshake = 2u << dcb_flag::kRtsControlShift;
// What the serial link applies at open: binary, DTR and RTS enabled.
constexpr std::uint32_t kLinkFlags = dcb_flag::kBinary | kDtrEnable | kRtsEnable;

#ifdef CMSPAR
constexpr tcflag_t kStick = CMSPAR;
#else
// Zero lets the masks and cooked() below use kStick unconditionally; the mark and space cases are
// compiled out with it.
constexpr tcflag_t kStick = 0;
#endif
// The tests compare the whole masked value, so a bit left over from cooked() fails just as a
// missing one does. A flag outside these masks needs a check of its own.
constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | kStick;
constexpr tcflag_t kInputBits = INPCK | IXON | IXOFF;

// A terminal as a shell leaves it, with every setting the port must undo.
termios cooked() {
    termios t{};
    t.c_iflag = BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | INPCK | PARMRK | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS5 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL | kStick;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
    // Both differ from the zeros expected after translation, so a test can tell that they were
    // written.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    // No test asks for 1200 baud, so finding B1200 afterwards proves that the speed was left
    // alone.
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    return t;
}

// Builds a record at 9600 baud with the usual XON and XOFF characters. A test that needs another
// rate changes BaudRate afterwards.
Dcb line(std::uint8_t byte_size, std::uint8_t parity, std::uint8_t stop_bits, std::uint32_t flags) {
    Dcb dcb{};
    dcb.DCBlength = sizeof(Dcb);
    dcb.BaudRate = 9600;
    dcb.ByteSize = byte_size;
    dcb.Parity = parity;
    dcb.StopBits = stop_bits;
    dcb.flags = flags;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// just letters, digits and underscores.
struct LineCase {
    const char* name;
    Dcb dcb;
    tcflag_t cflag;  // the bits of kLineBits that must be set
    tcflag_t iflag;  // the bits of kInputBits that must be set
};

// GoogleTest finds this by its name and argument types; without it a failure would dump the
// record's raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class DcbToTermios : public ::testing::TestWithParam<LineCase> {};

// Starting from cooked() makes each row prove clearing as well as setting. XonXoffOut starts with
// IXON, IXOFF and INPCK all set and must end with IXON alone.
TEST_P(DcbToTermios, SetsExactlyTheLineAndFlowBits) {
    const LineCase& c = GetParam();
    termios t = cooked();
    dcb_to_termios(c.dcb, t);
    EXPECT_EQ(t.c_cflag & kLineBits, c.cflag);
    EXPECT_EQ(t.c_iflag & kInputBits, c.iflag);
}

// Each row varies the plain link line in one respect or a few. One and a half and two stop bits
// both become CSTOPB, nine data bits fall back to CS8, and either CTS flow or an RTS handshake
// turns on CRTSCTS, the one bit termios has for both directions.
INSTANTIATE_TEST_SUITE_P(
    Table, DcbToTermios,
    ::testing::Values(
        // The sensor's line: 8E1 with no flow control.
        LineCase{"LinkLine8E1", line(8, kEvenParity, kOneStopBit, kLinkFlags), CS8 | PARENB, 0},
        LineCase{"Odd7Two", line(7, kOddParity, kTwoStopBits, kLinkFlags), CS7 | PARENB | PARODD | CSTOPB, 0},
        LineCase{"NoParity6", line(6, kNoParity, kOneStopBit, kLinkFlags), CS6, 0},
        LineCase{"FiveOneAndHalf", line(5, kNoParity, kOne5StopBits, kLinkFlags), CS5 | CSTOPB, 0},
        LineCase{"ByteSizeOutOfRange", line(9, kNoParity, kOneStopBit, kLinkFlags), CS8, 0},
        LineCase{"ParityCheckOnlyWithFParity", line(8, kEvenParity, kOneStopBit, kLinkFlags | dcb_flag::kParity),
                 CS8 | PARENB, INPCK},
        LineCase{"CtsFlow", line(8, kNoParity, kOneStopBit, kLinkFlags | dcb_flag::kOutxCtsFlow), CS8 | CRTSCTS, 0},
        LineCase{"RtsHandshake", line(8, kNoParity, kOneStopBit, dcb_flag::kBinary | kDtrEnable | kRtsHandshake),
                 CS8 | CRTSCTS, 0},
        LineCase{"DsrFlowIsNotCts", line(8, kNoParity, kOneStopBit, kLinkFlags | dcb_flag::kOutxDsrFlow), CS8, 0},
        LineCase{"XonXoffOut", line(8, kNoParity, kOneStopBit, kLinkFlags | dcb_flag::kOutX), CS8, IXON},
        LineCase{"XonXoffIn", line(8, kNoParity, kOneStopBit, kLinkFlags | dcb_flag::kInX), CS8, IXOFF}
#ifdef CMSPAR
        ,
        LineCase{"Mark", line(8, kMarkParity, kOneStopBit, kLinkFlags), CS8 | PARENB | CMSPAR | PARODD, 0},
        LineCase{"Space", line(8, kSpaceParity, kOneStopBit, kLinkFlags), CS8 | PARENB | CMSPAR, 0}
#endif
        ),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(DcbToTermiosRaw, UndoesEveryCookedSettingAndNeverBlocksInRead) {
    termios t = cooked();
    dcb_to_termios(line(8, kEvenParity, kOneStopBit, kLinkFlags), t);

    // INPCK, IXON and IXOFF are missing from this mask because they depend on the record; the
    // table above covers them.
    EXPECT_EQ(t.c_iflag & (BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXANY | PARMRK | IMAXBEL), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
    // cooked() sets neither bit, so the translation must add them: CREAD turns the receiver on,
    // and CLOCAL keeps a missing carrier from blocking the open or hanging up the line.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    // With both at zero, read() returns at once with whatever has arrived, even if that is
    // nothing. Waiting is then up to the caller.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    // Left alone: the record says nothing about hang-up on close.
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
}

// The return value tells the caller whether the rate had a speed_t constant. On false the caller
// must still set the rate by other means.
TEST(DcbToTermiosSpeed, StandardRateIsSetCustomRateIsLeftToTheCaller) {
    termios t = cooked();
    Dcb dcb = line(8, kEvenParity, kOneStopBit, kLinkFlags);
    dcb.BaudRate = 115200;
    EXPECT_TRUE(dcb_to_termios(dcb, t));
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);

    // A fresh start, or B115200 from the first half would still be in t and hide what the second
    // call does to the speed.
    t = cooked();
    dcb.BaudRate = 250000;
    EXPECT_FALSE(dcb_to_termios(dcb, t));
    EXPECT_EQ(cfgetospeed(&t), B1200);
    // The rest of the record is applied all the same.
    EXPECT_EQ(t.c_cflag & kLineBits, CS8 | PARENB);
}

TEST(SpeedTable, MapsBothWays) {
    EXPECT_EQ(standard_speed(9600), std::optional<speed_t>{B9600});
    // 31250 has no constant, and the result is nullopt rather than the nearest standard rate.
    EXPECT_EQ(standard_speed(31250), std::nullopt);
    EXPECT_EQ(speed_rate(B9600), 9600u);
    EXPECT_EQ(speed_rate(B115200), 115200u);
    // POSIX defines B134 as 134.5 baud; the table holds the whole number.
    EXPECT_EQ(speed_rate(B134), 134u);
}

// Only records that survive the trip are listed. One and a half stop bits would not be certain to:
// CSTOPB alone cannot tell them from two.
TEST(TermiosToDcb, LineFieldsComeBackAsTheyWereSet) {
    const Dcb cases[] = {
        line(8, kEvenParity, kOneStopBit, kLinkFlags),
        line(7, kOddParity, kTwoStopBits, kLinkFlags | dcb_flag::kParity),
        line(5, kNoParity, kOneStopBit, kLinkFlags | dcb_flag::kOutX | dcb_flag::kInX),
#ifdef CMSPAR
        line(8, kMarkParity, kOneStopBit, kLinkFlags),
        line(8, kSpaceParity, kTwoStopBits, kLinkFlags),
#endif
    };
    for (const Dcb& in : cases) {
        termios t = cooked();
        dcb_to_termios(in, t);
        // Zeroed, so a nonzero field that matches below was filled in by termios_to_dcb.
        Dcb out{};
        termios_to_dcb(t, 9600, std::nullopt, out);
        SCOPED_TRACE(::testing::Message() << "parity " << int{in.Parity} << " size " << int{in.ByteSize});
        EXPECT_EQ(out.DCBlength, 28u);
        EXPECT_EQ(out.BaudRate, 9600u);
        EXPECT_EQ(out.ByteSize, in.ByteSize);
        EXPECT_EQ(out.Parity, in.Parity);
        EXPECT_EQ(out.StopBits, in.StopBits);
        EXPECT_EQ(out.flags, in.flags);
        EXPECT_EQ(out.XonChar, in.XonChar);
        EXPECT_EQ(out.XoffChar, in.XoffChar);
    }
}

// The same record is reused for each call, so these checks also show that flags from the call
// before do not linger.
TEST(TermiosToDcb, ModemLinesAndHardwareFlow) {
    termios t = cooked();
    dcb_to_termios(line(8, kNoParity, kOneStopBit, kLinkFlags), t);
    Dcb dcb{};

    // No modem-line report (a pseudo-terminal): both lines read as enabled.
    termios_to_dcb(t, 9600, std::nullopt, dcb);
    EXPECT_EQ(dcb.flags, dcb_flag::kBinary | kDtrEnable | kRtsEnable);
    // Zero is a report that both lines are low, unlike nullopt, which is no report at all.
    termios_to_dcb(t, 9600, 0, dcb);
    EXPECT_EQ(dcb.flags, dcb_flag::kBinary);
    termios_to_dcb(t, 9600, TIOCM_DTR, dcb);
    EXPECT_EQ(dcb.flags, dcb_flag::kBinary | kDtrEnable);
    termios_to_dcb(t, 9600, TIOCM_RTS, dcb);
    EXPECT_EQ(dcb.flags, dcb_flag::kBinary | kRtsEnable);

    // CRTSCTS reads back as CTS flow and RTS handshake together, and the handshake takes the place
    // of plain RTS enabled although TIOCM_RTS is raised. A record that set just one of the two
    // would come back with both.
    t.c_cflag |= CRTSCTS;
    termios_to_dcb(t, 9600, TIOCM_DTR | TIOCM_RTS, dcb);
    EXPECT_EQ(dcb.flags, dcb_flag::kBinary | dcb_flag::kOutxCtsFlow | kDtrEnable | kRtsHandshake);
}

}  // namespace
}  // namespace nemlo::posix
