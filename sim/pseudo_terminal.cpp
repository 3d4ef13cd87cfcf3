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
    for (;;) {
        pollfd p[2] = {{closes_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & POLLIN) == 0) continue;
        // Only that something closed matters, not what or how often.
        alignas(inotify_event) char events[4096];
        while (::read(closes_, events, sizeof events) > 0) {
        }
        clear_stale_exclusivity();
    }
#endif
}

void PseudoTerminal::clear_stale_exclusivity() noexcept {
#if defined(__linux__)
    int exclusive = 0;
    if (::ioctl(slave_keepalive_, TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
    // A live holder keeps its flag; the one who set it is gone when no lock
    // is left (a program between its open and its flock has not set the
    // flag yet).
    if (locked_by_anyone()) return;
    (void)::ioctl(slave_keepalive_, TIOCNXCL);
#endif
}

// Read from /proc/locks rather than tried: taking the lock, even for a
// moment, could turn a program's open away.
bool PseudoTerminal::locked_by_anyone() const noexcept {
#if defined(__linux__)
    struct stat st {};
    if (::fstat(slave_keepalive_, &st) != 0) return true;
    char device[64];
    std::snprintf(device, sizeof device, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return true;
    bool found = false;
    char line[512];
    while (!found && std::fgets(line, sizeof line, locks) != nullptr) {
        found = std::strstr(line, " FLOCK ") != nullptr && std::strstr(line, device) != nullptr;
    }
    std::fclose(locks);
    return found;
#else
    return true;
#endif
}

}  // namespace nemlo::sim
