// The library's pauses: every wait an operation makes (10 ms after a paced
// byte, 1 ms before a USB read, ...) ends in the platform's most precise
// sleep on a monotonic clock. src/os owns it, so every backend
// sleeps the same way and none borrows another backend, or PortLock, to do
// so. One file per platform: clock_linux.cpp, clock_darwin.cpp,
// clock_win32.cpp.
#pragma once

#include <cstdint>

namespace nemlo {

// A monotonic clock and a sleep to a point on it. The platform's own serves
// the library; tests hand the chain below one of their own.
class Clock {
public:
    virtual std::int64_t now_ns() noexcept = 0;
    // Returns once now_ns() has reached deadline_ns, signals or not.
    virtual void sleep_until_ns(std::int64_t deadline_ns) noexcept = 0;
    // Called once before an operation's first pause and once after its last:
    // the platform's clock makes its sleeps end on time for that long (the
    // timer slack on Linux) and puts things back afterwards. What
    // begin_precise returns is handed back to end_precise.
    virtual long begin_precise() noexcept { return 0; }
    virtual void end_precise(long /*saved*/) noexcept {}

protected:
    Clock() = default;
    ~Clock() = default;
    Clock(const Clock&) = default;
    Clock& operator=(const Clock&) = default;
};

Clock& monotonic_clock() noexcept;

inline constexpr std::int64_t kNsPerMs = 1'000'000;

// The pauses of one operation, on chained deadlines. A pause after a paced
// byte is its length plus the byte's time on the wire (a write returns once
// the driver has the byte, not when it has left). The chain ends each pause
// that much after the previous deadline, not after the moment it was asked
// for, so the wake-up latency of one pause and the write call after it are
// taken out of the next byte's wire time instead of adding up over a frame.
// But the pause after a byte never lasts less than its own length from the
// moment it is asked for: a wake-up or a write late by more than the wire
// time (a loaded machine) never gives the sensor two bytes less than that
// apart, nor lets the line go sooner after its last byte. A pause with no
// byte on the wire follows another pause (the wait before a reply, the 1 ms
// lead-in of a USB read) or is the first of its chain: chained, it still
// ends its whole length after the previous deadline. The first pause, and
// the first after a restart(), counts from the moment it is asked for.
//
// Lives on the stack of one operation, under PortLock.
class PauseChain {
public:
    explicit PauseChain(Clock& clock = monotonic_clock()) noexcept : clock_(clock) {}
    ~PauseChain() {
        if (precise_) clock_.end_precise(saved_);
    }
    PauseChain(const PauseChain&) = delete;
    PauseChain& operator=(const PauseChain&) = delete;

    void pause_ns(std::int64_t length_ns, std::int64_t wire_ns = 0) noexcept {
        if (!precise_) {
            saved_ = clock_.begin_precise();
            precise_ = true;
        }
        const std::int64_t now = clock_.now_ns();
        if (!chained_) {
            deadline_ns_ = now;
            chained_ = true;
        }
        const std::int64_t length = length_ns > 0 ? length_ns : 0;
        deadline_ns_ += length + (wire_ns > 0 ? wire_ns : 0);
        if (wire_ns > 0 && deadline_ns_ < now + length) deadline_ns_ = now + length;
        clock_.sleep_until_ns(deadline_ns_);
    }
    // After a step that waited on the sensor (a read), whose end no deadline
    // foresaw: the next pause counts from its own start again.
    void restart() noexcept { chained_ = false; }

private:
    Clock& clock_;
    std::int64_t deadline_ns_ = 0;
    long saved_ = 0;
    bool chained_ = false;
    bool precise_ = false;
};

// Returns once ms milliseconds have passed on the platform's clock, signals
// or not; 0 returns at once. A chain of one pause.
inline void pause_ms(std::uint32_t ms) noexcept {
    PauseChain chain;
    chain.pause_ns(static_cast<std::int64_t>(ms) * kNsPerMs);
}

}  // namespace nemlo
