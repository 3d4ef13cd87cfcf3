#include "port/posix/posix_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>

#include "os/clock.h"
#include "port/posix/line_os.h"
#include "port/posix/termios_translation.h"

namespace nemlo {
namespace {

constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
// Longer waits than this (about 31 years) are treated as no limit, which
// keeps the deadline arithmetic inside 64 bits.
constexpr std::uint64_t kLongestWaitMs = 1'000'000'000'000;

std::int64_t now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Rounded up, so a poll never wakes before the deadline and spins.
int poll_timeout_ms(std::int64_t remaining_ns) noexcept {
    const std::int64_t ms = (remaining_ns + kNsPerMs - 1) / kNsPerMs;
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// A handle that names a descriptor this process has open.
bool open_fd(Handle h, int& fd) noexcept { return PosixPort::fd_of(h, fd) && ::fcntl(fd, F_GETFD) != -1; }

// Win32 opens a port for one handle only. Root passes TIOCEXCL, so the
// advisory lock is what keeps a second opener out; TIOCEXCL still stops
// programs that do not take the lock.
bool make_exclusive(int fd) noexcept {
    int rc = -1;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    if (posix::ioctl_retry(fd, TIOCEXCL, nullptr) != 0) return false;

    // The descriptor was opened non-blocking only so a modem line could not
    // hold up the open; writes block, as Win32 writes without a time-out do.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        (void)posix::ioctl_retry(fd, TIOCNXCL, nullptr);
        return false;
    }
    return true;
}

void set_line(int fd, int line, std::uint32_t control) noexcept {
    // Handshake (and RTS toggle) leave the line to the driver.
    if (control > 1) return;
    // A pseudo-terminal has no modem lines and refuses both calls.
    (void)posix::ioctl_retry(fd, control == 1 ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

Handle PosixPort::handle_of(int fd) noexcept { return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(fd) + 1); }

bool PosixPort::fd_of(Handle h, int& fd) noexcept {
    const auto value = reinterpret_cast<std::uintptr_t>(h);
    if (value == 0 || value - 1 > static_cast<std::uintptr_t>(INT_MAX)) return false;
    fd = static_cast<int>(value - 1);
    return true;
}

Handle PosixPort::open(const OpenRequest& request) noexcept {
    // The Win32 access, share and creation values are not translated: a
    // port is always opened read-write, exclusively, and never created.
    if (request.name == nullptr) return invalid_handle();
    int fd = -1;
    do {
        fd = ::open(request.name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return invalid_handle();
    if (!make_exclusive(fd)) {
        (void)::close(fd);
        return invalid_handle();
    }
    if (!posix::os_make_raw(fd)) {
        (void)posix::ioctl_retry(fd, TIOCNXCL, nullptr);
        (void)::close(fd);
        return invalid_handle();
    }
    return handle_of(fd);
}

bool PosixPort::close(Handle h) noexcept {
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    // TIOCEXCL outlives the descriptor while anyone else holds the
    // terminal open; the lock goes with the descriptor.
    (void)posix::ioctl_retry(fd, TIOCNXCL, nullptr);
    // Linux and Darwin release the descriptor even when close is
    // interrupted: retrying could close someone else's.
    return ::close(fd) == 0 || errno == EINTR;
}

bool PosixPort::get_state(Handle h, Dcb& dcb) noexcept {
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;

    const speed_t speed = ::cfgetospeed(&t);
    std::uint32_t baud = posix::speed_rate(speed);
    posix::os_actual_speed(fd, speed, baud);

    std::optional<int> lines;
    int bits = 0;
    if (posix::ioctl_retry(fd, TIOCMGET, &bits) == 0) lines = bits;
    posix::termios_to_dcb(t, baud, lines, dcb);
    return true;
}

bool PosixPort::set_state(Handle h, const Dcb& dcb) noexcept {
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    // Rate 0 is termios' request to hang up, not a line rate.
    if (dcb.BaudRate == 0) return false;
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;

    const bool standard = posix::dcb_to_termios(dcb, t);
    if (!posix::os_apply_line(fd, t, dcb.BaudRate, standard)) return false;

    set_line(fd, TIOCM_DTR, (dcb.flags & dcb_flag::kDtrControlMask) >> dcb_flag::kDtrControlShift);
    set_line(fd, TIOCM_RTS, (dcb.flags & dcb_flag::kRtsControlMask) >> dcb_flag::kRtsControlShift);
    return true;
}

// Termios keeps no time-outs, queue sizes or event masks: the read call
// applies the time-outs it is given, the kernel sizes its own buffers.
bool PosixPort::set_timeouts(Handle h, const CommTimeouts&) noexcept {
    int fd = -1;
    return open_fd(h, fd);
}

bool PosixPort::setup_queues(Handle h, std::uint32_t, std::uint32_t) noexcept {
    int fd = -1;
    return open_fd(h, fd);
}

bool PosixPort::set_event_mask(Handle h, std::uint32_t) noexcept {
    int fd = -1;
    return open_fd(h, fd);
}

bool PosixPort::purge(Handle h, std::uint32_t flags) noexcept {
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    // The abort flags abandon pending overlapped transfers; synchronous
    // I/O has none, and the buffered bytes must stay. The transmit clear
    // leaves the output queue alone: what a write reported sent is on its
    // way, as a completed WriteFile is, even while it is still queued for
    // the line (a write does not wait for its bytes to leave). On a
    // pseudo-terminal TCOFLUSH would also take back the bytes the other end
    // has not read yet.
    if ((flags & kPurgeRxClear) == 0) return open_fd(h, fd);
    return ::tcflush(fd, TCIFLUSH) == 0;
}

bool PosixPort::escape(Handle h, std::uint32_t function) noexcept {
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    int line = 0;
    unsigned long request = 0;
    switch (function) {
        case kSetRts:
            line = TIOCM_RTS;
            request = TIOCMBIS;
            break;
        case kClrRts:
            line = TIOCM_RTS;
            request = TIOCMBIC;
            break;
        case kSetDtr:
            line = TIOCM_DTR;
            request = TIOCMBIS;
            break;
        case kClrDtr:
            line = TIOCM_DTR;
            request = TIOCMBIC;
            break;
        default:
            return false;
    }
    return posix::ioctl_retry(fd, request, &line) == 0;
}

bool PosixPort::write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept {
    written = 0;
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    if (n == 0) return true;
    if (bytes == nullptr) return false;

    while (written < n) {
        const ssize_t r = ::write(fd, bytes + written, n - written);
        if (r > 0) {
            written += static_cast<std::uint32_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking: wait for room.
            pollfd p{fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, -1);
            if (rc < 0 && errno != EINTR) return false;
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            continue;
        }
        return false;
    }
    // Returns once the driver has taken the bytes, as a synchronous
    // WriteFile does, not once they have left: a real UART's drain polls
    // "transmitter empty" in whole-jiffy sleeps, which would cost every
    // paced byte 4 ms and more instead of its wire time. The pause after a
    // paced byte counts that wire time itself (pause below), and what a
    // write reported sent stays on its way: no purge here empties the
    // output queue.
    return true;
}

// COMMTIMEOUTS on a descriptor that never blocks in read (VMIN = VTIME = 0):
// poll waits for the nearer of the total deadline (from the call's start)
// and the interval deadline (from the last byte, once one has come).
bool PosixPort::read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                     const CommTimeouts& timeouts) noexcept {
    received = 0;
    int fd = -1;
    if (!fd_of(h, fd)) return false;
    if (n == 0) return true;
    if (buffer == nullptr) return false;

    const std::uint32_t interval = timeouts.ReadIntervalTimeout;
    const std::uint32_t multiplier = timeouts.ReadTotalTimeoutMultiplier;
    const std::uint32_t constant = timeouts.ReadTotalTimeoutConstant;
    // MAXDWORD interval with no totals: return what is buffered at once.
    bool immediate = interval == kMaxDword && multiplier == 0 && constant == 0;
    // MAXDWORD interval and multiplier: wait up to the constant for the
    // first byte, then return at once with what has come.
    const bool until_first = interval == kMaxDword && multiplier == kMaxDword && constant != 0 && constant != kMaxDword;

    const std::int64_t start = now_ns();
    std::optional<std::int64_t> total_deadline;
    if (until_first) {
        total_deadline = start + static_cast<std::int64_t>(constant) * kNsPerMs;
    } else if (!immediate && (multiplier != 0 || constant != 0)) {
        const std::uint64_t total_ms = std::uint64_t{multiplier} * n + constant;
        if (total_ms <= kLongestWaitMs) total_deadline = start + static_cast<std::int64_t>(total_ms) * kNsPerMs;
    }
    std::optional<std::int64_t> interval_ns;
    if (!immediate && !until_first && interval != 0) interval_ns = static_cast<std::int64_t>(interval) * kNsPerMs;
    std::int64_t last_byte = start;

    while (received < n) {
        int wait_ms = -1;
        if (immediate) {
            wait_ms = 0;
        } else {
            std::optional<std::int64_t> deadline = total_deadline;
            if (received > 0 && interval_ns) {
                const std::int64_t d = last_byte + *interval_ns;
                deadline = deadline ? std::min(*deadline, d) : d;
            }
            if (deadline) {
                const std::int64_t now = now_ns();
                if (now >= *deadline) return true;
                wait_ms = poll_timeout_ms(*deadline - now);
            }
        }

        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (rc == 0) {
            if (immediate) return true;
            continue;
        }
        if ((p.revents & POLLNVAL) != 0) return false;

        // Readable, hung up or in error. A hang-up is what poll reports
        // (POLLHUP, POLLERR) or read's own error (EIO): with VMIN = VTIME = 0
        // a read of nothing only says the bytes poll saw are gone, flushed
        // by another holder of the terminal in between.
        const ssize_t r = ::read(fd, buffer + received, n - received);
        if (r > 0) {
            received += static_cast<std::uint32_t>(r);
            last_byte = now_ns();
            if (until_first) immediate = true;
            continue;
        }
        if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if ((p.revents & (POLLHUP | POLLERR)) != 0) return false;
    }
    return true;
}

// The frame layer's clock: every backend pauses the same way.
void PosixPort::sleep_ms(std::uint32_t ms) noexcept { pause_ms(ms); }

// The rate as get_state reads it (custom rates included), asked only when a
// pause has wire time to count: one tcgetattr per paced byte.
void PosixPort::pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept {
    std::int64_t wire = 0;
    int fd = -1;
    termios t{};
    if (wire_bits != 0 && fd_of(h, fd) && ::tcgetattr(fd, &t) == 0) {
        const speed_t speed = ::cfgetospeed(&t);
        std::uint32_t baud = posix::speed_rate(speed);
        posix::os_actual_speed(fd, speed, baud);
        wire = line_time_ns(wire_bits, baud);
    }
    chain.pause_ns(static_cast<std::int64_t>(ms) * kNsPerMs, wire);
}

namespace {
constinit PosixPort g_serial_port;
}  // namespace

Port& serial_port() noexcept { return g_serial_port; }

}  // namespace nemlo
