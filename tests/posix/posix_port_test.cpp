// The termios backend on real pseudo-terminals: the master plays the sensor,
// the slave is the port the library opens. Durations are real, so their
// bounds are loose; what must not happen is a read waiting out a time-out it
// did not need, or one that never returns.
//
// What a pseudo-terminal cannot show, and where these tests look instead:
// - Parity and the other format bits: Linux drops PARENB on a pty, so read
//   back it says nothing. The TCSETS2 call is recorded (line_call_hook.h) and
//   its c_cflag checked, and termios_translation_test has every DCB format.
// - Modem lines: a pty refuses TIOCMBIS/TIOCMBIC and has no DTR or RTS to
//   read (TIOCMGET reports none), so a swapped raise and lower would pass
//   unseen on the line. The calls are recorded and compared, in order.
// - Rates: a fresh pty has input and output at one rate, and glibc cannot
//   split them, so a setter that kept the old input rate would look right.
//   The tests split the rates through TCSETS2 first and read both back.
// - Drain and purge: a pty's tcdrain returns at once and its other end takes
//   the bytes as they are written, so a purge that threw sent bytes away
//   shows only when the sensor side reads late, as one test does, and in
//   the recorded order of write, tcdrain and tcflush.
#include "port/posix/posix_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/sensor_codec.h"
#include "pseudo_terminal.h"
#include "serial/operations.h"
#include "serial/serial_link.h"

#if defined(__linux__)
#include "line_call_hook.h"
#include "poll_hook.h"
#include "termios2_probe.h"
#endif

namespace nemlo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr CommTimeouts kReturnAtOnce{0xFFFFFFFFu, 0, 0, 0, 0};

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

int fd_of(Handle h) {
    int fd = -1;
    EXPECT_TRUE(PosixPort::fd_of(h, fd));
    return fd;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

int count_open_descriptors() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

// Waits (up to 5 s) until the bytes waiting on the port's side satisfy
// `until`.
template <class Until>
bool wait_pending(const sim::PseudoTerminal& pty, Until until) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!until(pty.slave_input_pending())) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Everything the sensor's side receives until `last` has come, or 5 s.
std::vector<std::uint8_t> read_until(int fd, std::uint8_t last) {
    std::vector<std::uint8_t> got;
    while ((got.empty() || got.back() != last) && wait_readable(fd, 5000)) {
        std::uint8_t byte = 0;
        if (::read(fd, &byte, 1) != 1) break;
        got.push_back(byte);
    }
    return got;
}

class PtyPort : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != nullptr) (void)serial::close_port(port_, handle_);
    }

    void open_at(std::uint32_t baud) {
        ASSERT_EQ(serial::open_port(port_, pty_.slave_path().c_str(), baud, &handle_), 1);
        ASSERT_NE(handle_, nullptr);
    }

    void close_now() {
        EXPECT_EQ(serial::close_port(port_, handle_), 1);
        handle_ = nullptr;
    }

    struct Read {
        bool ok;
        std::uint32_t received;
        std::vector<std::uint8_t> bytes;
        milliseconds took;
    };
    Read read(std::uint32_t n, const CommTimeouts& timeouts = kSerialTimeouts) {
        std::vector<std::uint8_t> buffer(n, 0xEE);
        std::uint32_t received = 0xDEAD;
        const auto start = Clock::now();
        const bool ok = port_.read(handle_, buffer.data(), n, received, timeouts);
        const milliseconds took = since(start);
        buffer.resize(std::min<std::uint32_t>(received, n));
        return {ok, received, buffer, took};
    }

    sim::PseudoTerminal pty_;
    Port& port_ = serial_port();
    Handle handle_ = nullptr;
};

// A line as a login shell leaves it: everything the port must undo.
void cook(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    t.c_iflag |= ICRNL | IXON | IXOFF | INPCK;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag |= CRTSCTS | CSTOPB;
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    ::close(fd);
}

class OpenAtRate : public PtyPort, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(OpenAtRate, LeavesTheLineRawAtTheCallersRate) {
    const std::uint32_t baud = GetParam();
    cook(pty_.slave_path());
    open_at(baud);

    termios t{};
    ASSERT_EQ(::tcgetattr(fd_of(handle_), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

#if defined(__linux__)
    test::LineRates rates{};
    ASSERT_TRUE(test::read_line_rates(fd_of(handle_), rates));
    EXPECT_EQ(rates.output, baud);
    EXPECT_EQ(rates.input, baud);
#endif
    if (baud == 9600) {
        EXPECT_EQ(cfgetospeed(&t), B9600);
    }
    if (baud == 115200) {
        EXPECT_EQ(cfgetospeed(&t), B115200);
    }

    Dcb dcb{};
    ASSERT_TRUE(port_.get_state(handle_, dcb));
    EXPECT_EQ(dcb.DCBlength, 28u);
    EXPECT_EQ(dcb.BaudRate, baud);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.StopBits, kOneStopBit);
    // A pty reports no modem lines: DTR and RTS read as enabled.
    EXPECT_EQ(dcb.flags, dcb_flag::kBinary | (1u << dcb_flag::kDtrControlShift) | (1u << dcb_flag::kRtsControlShift));
}

INSTANTIATE_TEST_SUITE_P(Rates, OpenAtRate, ::testing::Values(9600u, 115200u, 250000u, 31250u));

// Rate 0 is refused once the port is open (open still returns 1), yet the
// line is raw: the sensor's bytes, CR and XOFF among them, arrive as sent,
// nothing is echoed back to it, and output is not held up.
TEST_F(PtyPort, ARefusedRateStillLeavesTheLineRaw) {
    cook(pty_.slave_path());
    open_at(0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd_of(handle_), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    const std::vector<std::uint8_t> reply{0x61, '\r', 0x13, 0x62, '\n', 0x03};
    write_all(pty_.master_fd(), reply);
    const Read r = read(static_cast<std::uint32_t>(reply.size()));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, reply);

    // An echo would have been queued to the sensor as the bytes came in,
    // ahead of this write; a line stopped by the XOFF would hold the write
    // back, and then XON releases it so the test ends.
    std::thread writer([&] {
        const std::uint8_t request[] = {0x5A, '\n'};
        std::uint32_t written = 0;
        EXPECT_TRUE(port_.write(handle_, request, 2, written));
    });
    const std::vector<std::uint8_t> seen = read_until(pty_.master_fd(), '\n');
    if (seen.empty() || seen.back() != '\n') write_all(pty_.master_fd(), {0x11});
    writer.join();
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x5A, '\n'}));
}

#if defined(__linux__)
// A pseudo-terminal drops PARENB, so every open after the first finds the
// parity it asked for missing: the rest of the line state still holds.
TEST_F(PtyPort, EveryOpenAppliesTheWholeLineState) {
    for (const std::uint32_t baud : {9600u, 250000u, 31250u, 115200u}) {
        SCOPED_TRACE(baud);
        cook(pty_.slave_path());
        open_at(baud);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd_of(handle_), &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_cflag & (CRTSCTS | CSTOPB), 0u);
        test::LineRates rates{};
        ASSERT_TRUE(test::read_line_rates(fd_of(handle_), rates));
        EXPECT_EQ(rates.output, baud);
        EXPECT_EQ(rates.input, baud);

        Dcb dcb{};
        ASSERT_TRUE(port_.get_state(handle_, dcb));
        EXPECT_TRUE(port_.set_state(handle_, dcb));
        close_now();
    }
}

// Input and output rate always both the one asked for, whatever rate the
// line had before.
TEST_F(PtyPort, AStandardRateAfterACustomOneSetsBothDirections) {
    open_at(250000);
    close_now();
    open_at(9600);
    test::LineRates rates{};
    ASSERT_TRUE(test::read_line_rates(fd_of(handle_), rates));
    EXPECT_EQ(rates.output, 9600u);
    EXPECT_EQ(rates.input, 9600u);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd_of(handle_), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
}
#endif

#if defined(__linux__)
// A line left at split rates is set to the rate asked for in both
// directions. glibc's cfsetispeed cannot split them and a fresh pty never
// is, so the test splits them through TCSETS2 itself.
TEST_F(PtyPort, ASplitRateLeftOnTheLineBecomesTheOneAskedForBothWays) {
    for (const std::uint32_t baud : {115200u, 9600u, 250000u}) {
        SCOPED_TRACE(baud);
        const int other = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(test::set_line_rates(other, {1200, 115200}));
        test::LineRates rates{};
        ASSERT_TRUE(test::read_line_rates(other, rates));
        ASSERT_EQ(rates.input, 1200u);
        ASSERT_EQ(rates.output, 115200u);
        ::close(other);

        open_at(baud);
        ASSERT_TRUE(test::read_line_rates(fd_of(handle_), rates));
        EXPECT_EQ(rates.input, baud);
        EXPECT_EQ(rates.output, baud);
        close_now();
    }
}

std::vector<std::string> modem_and_line_calls(const std::vector<std::string>& calls) {
    std::vector<std::string> kept;
    for (const std::string& c : calls) {
        if (c.rfind("ioctl TIOCMB", 0) == 0 || c == "ioctl TCSETS2") kept.push_back(c);
    }
    return kept;
}

// The open as system calls: raw at once, RTS then DTR lowered, the line
// applied, then DTR and RTS raised as the record enables them. A pty refuses
// the modem-line calls and has no lines to read back, so only the calls
// show them.
TEST_F(PtyPort, OpenLowersRtsThenDtrAndRaisesBothAfterTheLineIsSet) {
    test::record_line_calls(test::kEveryDescriptor);
    open_at(9600);
    EXPECT_EQ(modem_and_line_calls(test::recorded_line_calls()),
              (std::vector<std::string>{"ioctl TCSETS2", "ioctl TIOCMBIC RTS", "ioctl TIOCMBIC DTR", "ioctl TCSETS2",
                                        "ioctl TIOCMBIS DTR", "ioctl TIOCMBIS RTS"}));
    // What the kernel was asked for, parity included, which the pty then
    // drops: 8 data bits, even parity, one stop bit, 9600 both ways.
    const std::optional<test::AskedLine> asked = test::last_asked_line();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), static_cast<std::uint32_t>(CS8 | PARENB));
    EXPECT_EQ(asked->input_rate, 9600u);
    EXPECT_EQ(asked->output_rate, 9600u);
}

TEST_F(PtyPort, EscapeAndStateRaiseAndLowerTheLinesTheyName) {
    open_at(9600);
    const int fd = fd_of(handle_);
    const struct {
        std::uint32_t function;
        std::string call;
    } escapes[] = {
        {kSetRts, "ioctl TIOCMBIS RTS"},
        {kClrRts, "ioctl TIOCMBIC RTS"},
        {kSetDtr, "ioctl TIOCMBIS DTR"},
        {kClrDtr, "ioctl TIOCMBIC DTR"},
    };
    for (const auto& e : escapes) {
        SCOPED_TRACE(e.call);
        test::record_line_calls(fd);
        (void)port_.escape(handle_, e.function);  // refused by a pty
        EXPECT_EQ(test::recorded_line_calls(), std::vector<std::string>{e.call});
    }

    Dcb dcb{};
    ASSERT_TRUE(port_.get_state(handle_, dcb));
    const struct {
        std::uint32_t dtr;
        std::uint32_t rts;
        std::vector<std::string> calls;
    } states[] = {
        {1, 1, {"ioctl TIOCMBIS DTR", "ioctl TIOCMBIS RTS"}},
        {0, 0, {"ioctl TIOCMBIC DTR", "ioctl TIOCMBIC RTS"}},
        {1, 0, {"ioctl TIOCMBIS DTR", "ioctl TIOCMBIC RTS"}},
        {0, 1, {"ioctl TIOCMBIC DTR", "ioctl TIOCMBIS RTS"}},
        // Handshake and toggle leave the lines to the driver.
        {2, 3, {}},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(::testing::Message() << "DTR " << s.dtr << ", RTS " << s.rts);
        dcb.flags = (dcb.flags & ~(dcb_flag::kDtrControlMask | dcb_flag::kRtsControlMask)) |
                    (s.dtr << dcb_flag::kDtrControlShift) | (s.rts << dcb_flag::kRtsControlShift);
        test::record_line_calls(fd);
        EXPECT_TRUE(port_.set_state(handle_, dcb));
        std::vector<std::string> lines;
        for (const std::string& c : test::recorded_line_calls()) {
            if (c.rfind("ioctl TIOCMB", 0) == 0) lines.push_back(c);
        }
        EXPECT_EQ(lines, s.calls);
    }
}
#endif

TEST_F(PtyPort, SecondOpenFailsFromThisProcessAndAnotherUntilClosed) {
    open_at(9600);
    const char* path = pty_.slave_path().c_str();

    Handle second = nullptr;
    EXPECT_EQ(serial::open_port(port_, path, 9600, &second), 0);
    EXPECT_EQ(second, nullptr);

    // The other process is a program of its own: this one has threads, and a
    // child must not call into the library between fork and exec.
    const auto open_in_child = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(NEMLO_OPEN_PROBE, NEMLO_OPEN_PROBE, path, "once", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status) == 1;
    };
    EXPECT_FALSE(open_in_child());

    close_now();
    EXPECT_TRUE(open_in_child());
    open_at(9600);
}

// A program the host starts inherits neither the port nor its lock.
TEST_F(PtyPort, APortIsClosedOnExec) {
    open_at(9600);
    const int fd = fd_of(handle_);
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_NE(flags, -1);
    EXPECT_NE(flags & FD_CLOEXEC, 0);

    const std::string check = "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the started program holds descriptor " << fd;
}

#if defined(TIOCGEXCL)
TEST_F(PtyPort, CloseReleasesTerminalExclusivity) {
    // The flag belongs to the terminal, not the descriptor: it would keep
    // every non-root user out after the port was closed.
    const int observer = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    open_at(9600);
    int exclusive = -1;
    ASSERT_EQ(::ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    close_now();
    ASSERT_EQ(::ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(observer);
}

// A program killed with the port open leaves nothing behind: its lock goes
// with its descriptor, and the pseudo-terminal's exclusive flag, which the
// pair would otherwise keep while the sensor's side is open, is cleared once
// it is gone, so an ordinary user can open the port again.
TEST_F(PtyPort, AKilledOpenerLeavesThePortFreeForTheNext) {
    const int observer = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string path = pty_.slave_path();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Says on the pipe whether it opened the port, then holds it.
        if (::dup2(ready[1], STDOUT_FILENO) < 0) _exit(127);
        ::execl(NEMLO_OPEN_PROBE, NEMLO_OPEN_PROBE, path.c_str(), "hold", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(ready[1]);
    char opened = 0;
    const bool told = ::read(ready[0], &opened, 1) == 1;
    ::close(ready[0]);
    int exclusive = -1;
    EXPECT_EQ(::ioctl(observer, TIOCGEXCL, &exclusive), 0);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(told && opened == 1);
    EXPECT_EQ(exclusive, 1);

    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (::ioctl(observer, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    EXPECT_EQ(exclusive, 0);
    ::close(observer);
    open_at(9600);
}

// Another program's close is no reason for a live holder to lose its flag.
TEST_F(PtyPort, AnotherProgramsCloseLeavesTheHolderItsExclusivity) {
    const int observer = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int other = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(observer, 0);
    ASSERT_GE(other, 0);
    open_at(9600);
    ::close(other);
    int exclusive = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
        std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(::ioctl(observer, TIOCGEXCL, &exclusive), 0);
    } while (exclusive != 1 && Clock::now() < deadline);
    EXPECT_EQ(exclusive, 1);
    // And the holder's own close still ends it.
    close_now();
    ASSERT_EQ(::ioctl(observer, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(observer);
}
#endif

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "nemlo-posix-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        for (const std::string& f : files_) ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
    std::string dir_;
    std::vector<std::string> files_;
    Port& port_ = serial_port();
};

TEST_F(TempDir, MissingNameOpensNothingAndCreatesNothing) {
    const std::string path = dir_ + "/ttyNEMLO0";
    Handle h = nullptr;
    EXPECT_EQ(serial::open_port(port_, path.c_str(), 9600, &h), 0);
    EXPECT_EQ(h, nullptr);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TempDir, RegularFileIsNoPortAndLeaksNoDescriptor) {
    const std::string path = dir_ + "/not-a-tty";
    files_.push_back(path);
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    const int before = count_open_descriptors();
    Handle h = nullptr;
    EXPECT_EQ(serial::open_port(port_, path.c_str(), 9600, &h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count_open_descriptors(), before);
}

TEST(PosixPortOpen, NullNameIsTheInvalidHandle) {
    EXPECT_TRUE(is_invalid(serial_port().open({nullptr, kGenericReadWrite, 0, kOpenExisting, kAttributeNormal})));
}

TEST_F(PtyPort, SilentSensorTimesOutAfterTheTotalAndSucceeds) {
    open_at(9600);
    // 50 ms per byte plus 100 ms: 900 ms for 16 bytes.
    const Read r = read(16);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.received, 0u);
    EXPECT_GE(r.took, milliseconds(800));
    EXPECT_LT(r.took, milliseconds(3000));
}

TEST_F(PtyPort, ReadReturnsAsSoonAsItsBytesAreIn) {
    open_at(9600);
    write_all(pty_.master_fd(), {0x01, 0x02, 0x03, 0x04});
    const Read r = read(4);  // 300 ms allowed in all
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_LT(r.took, milliseconds(250));
}

TEST_F(PtyPort, GapAfterTheLastByteEndsTheReadEarly) {
    open_at(9600);
    write_all(pty_.master_fd(), {0xA5, 0x5A});
    const Read r = read(16);  // 900 ms total, 50 ms between bytes
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{0xA5, 0x5A}));
    EXPECT_LT(r.took, milliseconds(600));
}

TEST_F(PtyPort, IntervalRestartsWithEveryByte) {
    open_at(9600);
    // Bytes 60 ms apart under a 250 ms interval: the gap since the first
    // byte passes 250 ms long before the last one comes.
    std::thread sensor([&] {
        for (std::uint8_t b = 1; b <= 6; ++b) {
            std::this_thread::sleep_for(milliseconds(60));
            ASSERT_EQ(::write(pty_.master_fd(), &b, 1), 1);
        }
    });
    const Read r = read(6, {250, 0, 10000, 0, 0});
    sensor.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_LT(r.took, milliseconds(5000));
}

TEST_F(PtyPort, NoTimeOutsWaitForEveryByte) {
    open_at(9600);
    std::thread sensor([&] {
        std::this_thread::sleep_for(milliseconds(150));
        write_all(pty_.master_fd(), {7, 8});
        std::this_thread::sleep_for(milliseconds(150));
        write_all(pty_.master_fd(), {9});
    });
    const Read r = read(3, {0, 0, 0, 0, 0});
    sensor.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{7, 8, 9}));
    EXPECT_GE(r.took, milliseconds(250));
}

TEST_F(PtyPort, ReturnAtOnceDeliversOnlyWhatIsBuffered) {
    open_at(9600);
    Read r = read(8, kReturnAtOnce);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.received, 0u);
    EXPECT_LT(r.took, milliseconds(250));

    write_all(pty_.master_fd(), {0x31, 0x32, 0x33});
    ASSERT_TRUE(wait_readable(fd_of(handle_), 2000));
    r = read(8, kReturnAtOnce);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{0x31, 0x32, 0x33}));
}

TEST_F(PtyPort, ZeroLengthCallsSucceedAtOnce) {
    open_at(9600);
    const Read r = read(0, {0, 0, 0, 0, 0});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.received, 0u);
    std::uint32_t written = 99;
    EXPECT_TRUE(port_.write(handle_, nullptr, 0, written));
    EXPECT_EQ(written, 0u);
}

struct PurgeCase {
    std::uint32_t flags;
    bool bytes_stay;
};

void PrintTo(const PurgeCase& c, std::ostream* os) { *os << "purge " << c.flags; }

class Purge : public PtyPort, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(Purge, ClearFlagsDiscardWaitingBytesAbortFlagsKeepThem) {
    open_at(9600);
    const std::vector<std::uint8_t> stale{0x10, 0x20, 0x30, 0x40, 0x50};
    write_all(pty_.master_fd(), stale);
    ASSERT_TRUE(wait_readable(fd_of(handle_), 2000));

    EXPECT_TRUE(port_.purge(handle_, GetParam().flags));
    const Read r = read(8, kReturnAtOnce);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, GetParam().bytes_stay ? stale : std::vector<std::uint8_t>{});
}

INSTANTIATE_TEST_SUITE_P(Flags, Purge,
                         ::testing::Values(PurgeCase{kSerialPurge, false}, PurgeCase{kRawPurge, true},
                                           PurgeCase{kPurgeRxClear, false}, PurgeCase{kPurgeTxClear, true}),
                         [](const ::testing::TestParamInfo<PurgeCase>& info) {
                             return "Flags" + std::to_string(info.param.flags);
                         });

// Start and stop go out in one write and the next operation purges at once.
// What a write reported sent is on its way, as after a completed WriteFile:
// no purge may take it back. The sensor's side reads nothing until the end,
// so a purge that emptied the output queue would show as frames missing.
TEST_F(PtyPort, EveryFrameReportedSentReachesTheSensor) {
    open_at(115200);
    std::vector<std::uint8_t> expected;
    const auto sent = [&](const codec::ShortFrame& frame) { expected.insert(expected.end(), frame.begin(), frame.end()); };
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(serial::stop_stream(port_, handle_, 1), 1);
        sent(codec::stop_stream_request(1));
        ASSERT_EQ(serial::lock_result(port_, handle_, 1), 1);
        sent(codec::lock_result_request(1));
        ASSERT_EQ(serial::start_stream(port_, handle_, 1), 1);
        sent(codec::start_stream_request(1));
        ASSERT_EQ(serial::lock_result(port_, handle_, 1), 1);
        sent(codec::lock_result_request(1));
    }
    ASSERT_EQ(expected.size(), 800u);

    std::vector<std::uint8_t> got;
    std::array<std::uint8_t, 1024> chunk{};
    while (got.size() < expected.size() && wait_readable(pty_.master_fd(), 1000)) {
        const ssize_t r = ::read(pty_.master_fd(), chunk.data(), chunk.size());
        if (r <= 0) break;
        got.insert(got.end(), chunk.begin(), chunk.begin() + r);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

#if defined(__linux__)
// What each purge flag does to the line, as system calls: only the receive
// clear empties a queue, and only the input one.
TEST_F(PtyPort, OnlyTheReceiveClearFlushesAndOnlyTheInput) {
    open_at(9600);
    const struct {
        std::uint32_t flags;
        std::vector<std::string> calls;
    } cases[] = {
        {kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear, {"tcflush TCIFLUSH"}},
        {kSerialPurge, {"tcflush TCIFLUSH"}},
        {kPurgeRxClear, {"tcflush TCIFLUSH"}},
        {kPurgeTxClear, {}},
        {kRawPurge, {}},
        {kPurgeTxAbort, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        test::record_line_calls(fd_of(handle_));
        EXPECT_TRUE(port_.purge(handle_, c.flags));
        EXPECT_EQ(test::recorded_line_calls(), c.calls);
    }
}

// Every write returns only once the line has sent its bytes: a paced byte's
// pause starts when it is gone, and the next purge finds nothing to take.
TEST_F(PtyPort, EachWriteDrainsBeforeTheNextStep) {
    open_at(9600);
    test::record_line_calls(fd_of(handle_));
    ASSERT_EQ(serial::lock_result(port_, handle_, 1), 1);
    ASSERT_EQ(serial::stop_stream(port_, handle_, 1), 1);
    // What follows the stop's drained write (the line's rate read, then the
    // listening for the tail of a result) has tests of its own.
    std::vector<std::string> calls = test::recorded_line_calls();
    ASSERT_GE(calls.size(), 8u);
    calls.resize(8);
    EXPECT_EQ(calls, (std::vector<std::string>{"tcflush TCIFLUSH", "write 1", "tcdrain", "write 1", "tcdrain",
                                               "tcflush TCIFLUSH", "write 2", "tcdrain"}));
    EXPECT_EQ(read_until(pty_.master_fd(), 0x88), (std::vector<std::uint8_t>{0x01, 0x85, 0x01, 0x88}));
}
#endif

TEST_F(PtyPort, WriteDeliversEveryByteInOrderThroughPartialWrites) {
    open_at(115200);
    // Far more than a pty buffers: the write only completes in pieces as
    // the sensor side drains it.
    std::vector<std::uint8_t> sent(256 * 1024);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

    std::vector<std::uint8_t> got;
    std::thread sensor([&] {
        std::array<std::uint8_t, 4096> chunk{};
        while (got.size() < sent.size() && wait_readable(pty_.master_fd(), 5000)) {
            const ssize_t r = ::read(pty_.master_fd(), chunk.data(), chunk.size());
            if (r <= 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + r);
        }
    });
    std::uint32_t written = 0;
    const bool ok = port_.write(handle_, sent.data(), static_cast<std::uint32_t>(sent.size()), written);
    sensor.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, sent.size());
    EXPECT_TRUE(got == sent) << "received " << got.size() << " bytes";
}

TEST_F(PtyPort, NoHandleNamesNoDescriptor) {
    open_at(9600);
    const auto live = reinterpret_cast<std::uintptr_t>(handle_);
    std::vector<Handle> bogus{nullptr, invalid_handle()};
    if (sizeof(std::uintptr_t) == 8) {
        // Truncated to int, this would be the open port's descriptor.
        bogus.push_back(reinterpret_cast<Handle>(live + (std::uintptr_t{1} << 32)));
    }

    const std::uint8_t request[] = {0x55, 0x01};
    for (Handle h : bogus) {
        SCOPED_TRACE(::testing::Message() << "handle " << h);
        std::uint32_t written = 99;
        EXPECT_FALSE(port_.write(h, request, 2, written));
        EXPECT_EQ(written, 0u);
        std::array<std::uint8_t, 4> buffer{0xEE, 0xEE, 0xEE, 0xEE};
        std::uint32_t received = 99;
        EXPECT_FALSE(port_.read(h, buffer.data(), 4, received, kSerialTimeouts));
        EXPECT_EQ(received, 0u);
        EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{0xEE, 0xEE, 0xEE, 0xEE}));
        EXPECT_FALSE(port_.purge(h, kSerialPurge));
        EXPECT_FALSE(port_.purge(h, kRawPurge));
        Dcb dcb{};
        EXPECT_FALSE(port_.get_state(h, dcb));
        EXPECT_FALSE(port_.set_state(h, dcb));
        EXPECT_FALSE(port_.set_timeouts(h, kSerialTimeouts));
        EXPECT_FALSE(port_.escape(h, kSetDtr));
        EXPECT_FALSE(port_.close(h));
    }
    // Nothing reached the sensor, and the real port still works.
    EXPECT_FALSE(wait_readable(pty_.master_fd(), 100));
    std::uint32_t written = 0;
    EXPECT_TRUE(port_.write(handle_, request, 2, written));
    EXPECT_EQ(written, 2u);
}

TEST_F(PtyPort, UnknownEscapeFunctionFails) {
    open_at(9600);
    EXPECT_FALSE(port_.escape(handle_, 7));
}

TEST_F(PtyPort, HangUpEndsAPendingReadWithTheBytesThatCame) {
    open_at(9600);
    write_all(pty_.master_fd(), {0x61, 0x62, 0x63});
    ASSERT_TRUE(wait_pending(pty_, [](std::size_t n) { return n == 3; }));
    Read r{};
    std::thread reader([&] { r = read(16, {0, 0, 5000, 0, 0}); });
    // The reader has taken the bytes: the sensor hangs up after them.
    ASSERT_TRUE(wait_pending(pty_, [](std::size_t n) { return n == 0; }));
    pty_.hang_up();
    reader.join();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));
    EXPECT_LT(r.took, milliseconds(2500));
}

TEST_F(PtyPort, ReadAndWriteAfterHangUpFailPromptly) {
    open_at(9600);
    pty_.hang_up();
    for (const CommTimeouts& t : {CommTimeouts{0, 0, 3000, 0, 0}, kSerialTimeouts, kReturnAtOnce}) {
        const Read r = read(16, t);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.received, 0u);
        EXPECT_LT(r.took, milliseconds(500));
    }
    const std::uint8_t byte = 0x01;
    std::uint32_t written = 99;
    EXPECT_FALSE(port_.write(handle_, &byte, 1, written));
    EXPECT_EQ(written, 0u);
    // The port still closes cleanly.
    close_now();
}

#if defined(__linux__)
// The bytes a read's poll saw are flushed by another holder of the terminal
// before its read() takes them: that read() returns 0, and it is no hang-up.
// The sensor's next bytes are read as ever.
TEST_F(PtyPort, InputFlushedUnderAReadIsNoHangUp) {
    const int other = ::open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    open_at(9600);
    write_all(pty_.master_fd(), {0x71, 0x72});
    ASSERT_TRUE(wait_pending(pty_, [](std::size_t n) { return n == 2; }));
    test::hook_next_poll(
        fd_of(handle_), [&] { EXPECT_EQ(::tcflush(other, TCIFLUSH), 0); },
        [&] { write_all(pty_.master_fd(), {0x73, 0x74}); });
    const Read r = read(2, {0, 0, 5000, 0, 0});
    EXPECT_TRUE(test::poll_hook_done());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, (std::vector<std::uint8_t>{0x73, 0x74}));
    ::close(other);
}
#endif

TEST(PosixPortSleep, SleepsAtLeastTheTimeAsked) {
    const auto start = Clock::now();
    serial_port().sleep_ms(120);
    const milliseconds took = since(start);
    EXPECT_GE(took, milliseconds(120));
    EXPECT_LT(took, milliseconds(2000));
}

#if defined(__linux__)
// Pauses tighten the calling thread's timer slack while they sleep, and
// leave it as the host had it.
TEST(PosixPortSleep, LeavesTheThreadsTimerSlackAsItWas) {
    const int before = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 123457UL, 0, 0, 0), 0);
    serial_port().sleep_ms(1);
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 123457);
    (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0, 0, 0);
}
#endif

}  // namespace
}  // namespace nemlo
