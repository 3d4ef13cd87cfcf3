#include "pseudo_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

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
}

PseudoTerminal::~PseudoTerminal() {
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

}  // namespace nemlo::sim
