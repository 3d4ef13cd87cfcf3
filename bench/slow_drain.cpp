#include "slow_drain.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace nemlo::bench {
namespace {

thread_local bool t_slow = false;
thread_local std::uint64_t t_drains = 0;

void sleep_jiffy() noexcept {
    timespec left{0, static_cast<long>(kJiffyMs * 1e6)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void slow_drain_on_this_thread(bool on) noexcept { t_slow = on; }
std::uint64_t drains_on_this_thread() noexcept { return t_drains; }

}  // namespace nemlo::bench

// What glibc's tcdrain does (TCSBRK with a non-zero argument waits for the
// output to drain), after the jiffy a real UART's driver would sleep.
extern "C" int tcdrain(int fd) {
    ++nemlo::bench::t_drains;
    if (nemlo::bench::t_slow) nemlo::bench::sleep_jiffy();
    return ::ioctl(fd, TCSBRK, 1);
}
