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

    // One timer serves every pause, so pauses must not overlap: pause_ms
    // holds the clock's own lock around it. The wait is bounded all the
    // same, should the timer ever be restarted under a waiter.
    void pause(std::uint32_t ms) noexcept {
        if (timer_ != nullptr) {
            LARGE_INTEGER due{};
            due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, in 100 ns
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

}  // namespace

void pause_ms(std::uint32_t ms) noexcept {
    static PauseTimer timer;
    AcquireSRWLockExclusive(&g_timer_lock);
    timer.pause(ms);
    ReleaseSRWLockExclusive(&g_timer_lock);
}

}  // namespace nemlo
