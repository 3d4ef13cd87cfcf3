// Linux: an absolute deadline on CLOCK_MONOTONIC, so a signal that wakes the
// sleep early costs nothing but the restart.
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "os/clock.h"

namespace nemlo {
namespace {

class LinuxClock final : public Clock {
public:
    constexpr LinuxClock() noexcept = default;

    std::int64_t now_ns() noexcept override {
        timespec now{};
        (void)::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    void sleep_until_ns(std::int64_t deadline_ns) noexcept override {
        const timespec until{static_cast<time_t>(deadline_ns / 1'000'000'000),
                             static_cast<long>(deadline_ns % 1'000'000'000)};
        // clock_nanosleep returns the error number rather than setting errno.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }

    // The kernel may end a sleep up to the thread's timer slack late (50 us
    // by default), which stretches the 1 ms lead-in of every USB read by 5%
    // and more. The slack is the host thread's: tightened for one operation
    // and put back after it.
    long begin_precise() noexcept override {
        const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (slack > 1) (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        return slack;
    }
    void end_precise(long saved) noexcept override {
        if (saved > 1) (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved), 0, 0, 0);
    }
};

constinit LinuxClock g_clock;

}  // namespace

Clock& monotonic_clock() noexcept { return g_clock; }

}  // namespace nemlo
