// Linux: an absolute deadline on CLOCK_MONOTONIC, so a signal that wakes the
// sleep early costs nothing but the restart.
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "os/clock.h"

namespace nemlo {

void pause_ms(std::uint32_t ms) noexcept {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t deadline =
        static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + static_cast<std::int64_t>(ms) * 1'000'000;
    const timespec until{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
    // The kernel may end a sleep up to the thread's timer slack late (50 us
    // by default), which stretches the 1 ms lead-in of every USB read by 5%
    // and more. The slack is the host thread's: tightened for the pause only.
    const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack > 1) (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // clock_nanosleep returns the error number rather than setting errno.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    if (slack > 1) (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
}

}  // namespace nemlo
