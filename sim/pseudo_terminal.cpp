#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#if defined(__linux__)
#  include <sys/eventfd.h>
#  include <sys/inotify.h>
#  include <sys/sysmacros.h>
#endif

namespace nemlo::sim {

PseudoTerminal::PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        const int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "grantpt/unlockpt");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        const int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "ptsname_r");
    }
    slave_path_ = name;
    slave_keepalive_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keepalive_ < 0) {
        const int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "open slave");
    }
    termios t{};
    if (tcgetattr(slave_keepalive_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_keepalive_, TCSANOW, &t);
    }
    start_watching();
}

PseudoTerminal::~PseudoTerminal() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        watcher_.join();
    }
    if (closes_ >= 0) ::close(closes_);
    if (stop_ >= 0) ::close(stop_);
    if (locks_ >= 0) ::close(locks_);
    hang_up();
    if (slave_keepalive_ >= 0) ::close(slave_keepalive_);
}

void PseudoTerminal::hang_up() noexcept {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

std::size_t PseudoTerminal::slave_input_pending() const noexcept {
    int pending = 0;
    if (slave_keepalive_ < 0 || ::ioctl(slave_keepalive_, TIOCINQ, &pending) != 0 || pending < 0) return 0;
    return static_cast<std::size_t>(pending);
}

void PseudoTerminal::start_watching() noexcept {
#if defined(__linux__)
    closes_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC);
    // Without /proc/locks the flag is still cleared, only never given back.
    locks_ = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (closes_ < 0 || stop_ < 0 ||
        inotify_add_watch(closes_, slave_path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        return;
    }
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // No thread left: the flag then stays as the kernel keeps it.
    }
#endif
}

void PseudoTerminal::watch() noexcept {
#if defined(__linux__)
    // The flag is cleared at once: a killed program's close is reported
    // before the kernel has even dropped its lock, and the next program may
    // open the port a moment later. Reading /proc/locks takes the kernel's
    // lock of all file locks, which can take tens of milliseconds, so who
    // still holds the port is looked at only afterwards: a live holder (this was
    // someone else's close) gets its flag back.
    constexpr int kRecheckMs = 100;
    bool recheck = false;
    for (;;) {
        pollfd p[2] = {{closes_, POLLIN, 0}, {stop_, POLLIN, 0}};
        const int rc = ::poll(p, 2, recheck ? kRecheckMs : -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((p[1].revents & POLLIN) != 0) return;
        if (rc == 0) {
            recheck = false;
            restore_exclusivity_of_a_live_holder();
            continue;
        }
        if ((p[0].revents & POLLIN) == 0) continue;
        // Only that something closed matters, not what or how often.
        alignas(inotify_event) char events[4096];
        while (::read(closes_, events, sizeof events) > 0) {
        }
        int exclusive = 0;
        if (::ioctl(slave_keepalive_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 &&
            ::ioctl(slave_keepalive_, TIOCNXCL) == 0) {
            recheck = true;
        }
    }
#endif
}

void PseudoTerminal::restore_exclusivity_of_a_live_holder() noexcept {
#if defined(__linux__)
    int exclusive = 0;
    if (::ioctl(slave_keepalive_, TIOCGEXCL, &exclusive) != 0 || exclusive != 0) return;
    if (locked_by_anyone()) (void)::ioctl(slave_keepalive_, TIOCEXCL);
#endif
}

// Read from /proc/locks rather than tried: taking the lock, even for a
// moment, could turn a program's open away. The file stays open, so the
// watcher never adds a descriptor while a test counts them. When it cannot
// be read, nobody is taken to hold the port.
bool PseudoTerminal::locked_by_anyone() noexcept {
#if defined(__linux__)
    struct stat st {};
    if (locks_ < 0 || ::fstat(slave_keepalive_, &st) != 0) return false;
    char device[64];
    std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    if (::lseek(locks_, 0, SEEK_SET) != 0) return false;
    locks_text_.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(locks_, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        locks_text_.append(chunk, static_cast<std::size_t>(got));
    }
    for (std::size_t start = 0; start < locks_text_.size();) {
        std::size_t end = locks_text_.find('\n', start);
        if (end == std::string::npos) end = locks_text_.size();
        const std::string_view line(locks_text_.data() + start, end - start);
        if (line.find(" FLOCK ") != std::string_view::npos && line.find(device) != std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
#endif
    return false;
}

}  // namespace nemlo::sim
