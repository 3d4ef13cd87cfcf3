// Windows: a high-resolution waitable timer, where the system has one.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "os/clock.h"

namespace nemlo {
namespace {

// Windows 10 1803 and later; not in mingw-w64's headers yet.
constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;
constexpr DWORD kTimerAccess = TIMER_MODIFY_STATE | SYNCHRONIZE;
// A scheduler tick and then some.
constexpr DWORD kWaitSlackMs = 20;
constexpr DWORD kLongestPauseMs = INFINITE - kWaitSlackMs;

// Sleep() ends on a scheduler tick, 15.6 ms by default, which would stretch
// every 10 ms pause between request bytes by half again. A high-resolution
// waitable timer waits the time asked for. Where the system has none, a
// plain waitable timer (tick-bound, no worse than Sleep), and Sleep itself
// if no timer can be had.
class PauseTimer {
public:
    PauseTimer() noexcept : timer_(create()) {}
    ~PauseTimer() {
        if (timer_ != nullptr) ::CloseHandle(timer_);
    }
    PauseTimer(const PauseTimer&) = delete;
    PauseTimer& operator=(const PauseTimer&) = delete;

    // One timer serves every pause, so pauses must not overlap: the clock
    // holds its own lock around it. The wait is bounded all the
    // same, should the timer ever be restarted under a waiter.
    void pause(std::int64_t ns) noexcept {
        const std::int64_t whole_ms = (ns + kNsPerMs - 1) / kNsPerMs;
        const DWORD ms = whole_ms < kLongestPauseMs ? static_cast<DWORD>(whole_ms) : kLongestPauseMs;
        if (timer_ != nullptr) {
            LARGE_INTEGER due{};
            due.QuadPart = -static_cast<LONGLONG>(ns / 100);  // relative, in 100 ns
            if (::SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
                ::WaitForSingleObject(timer_, ms < kLongestPauseMs ? ms + kWaitSlackMs : ms) != WAIT_FAILED) {
                return;
            }
        }
        ::Sleep(ms);
    }

private:
    static HANDLE create() noexcept {
        HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, kTimerAccess);
        // Older systems refuse the unknown flag.
        if (timer == nullptr) timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, kTimerAccess);
        return timer;
    }

    HANDLE timer_;
};

// Every pause of the links runs under PortLock already; this lock keeps the
// one timer safe for any other caller, and is the clock's alone.
SRWLOCK g_timer_lock = SRWLOCK_INIT;

class Win32Clock final : public Clock {
public:
    constexpr Win32Clock() noexcept = default;

    std::int64_t now_ns() noexcept override {
        LARGE_INTEGER count{};
        (void)::QueryPerformanceCounter(&count);
        const std::int64_t f = frequency();
        const std::int64_t c = count.QuadPart;
        // Split, so the product cannot overflow however long the system runs.
        return c / f * 1'000'000'000 + c % f * 1'000'000'000 / f;
    }

    void sleep_until_ns(std::int64_t deadline_ns) noexcept override {
        static PauseTimer timer;
        const std::int64_t left = deadline_ns - now_ns();
        if (left <= 0) return;
        AcquireSRWLockExclusive(&g_timer_lock);
        timer.pause(left);
        ReleaseSRWLockExclusive(&g_timer_lock);
    }

private:
    static std::int64_t frequency() noexcept {
        // Fixed at boot; never 0 on Windows XP and later.
        static const std::int64_t f = [] {
            LARGE_INTEGER value{};
            (void)::QueryPerformanceFrequency(&value);
            return value.QuadPart > 0 ? static_cast<std::int64_t>(value.QuadPart) : std::int64_t{1'000'000'000};
        }();
        return f;
    }
};

constinit Win32Clock g_clock;

}  // namespace

Clock& monotonic_clock() noexcept { return g_clock; }

}  // namespace nemlo
