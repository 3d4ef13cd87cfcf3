// The calling thread's last failure: which step of an exchange or an open
// went wrong, with the system's error number and the byte counts, so a
// program can say more than "0". The links and the opens fill it where they
// fail; the exported functions clear it when they are called and again when
// they succeed. One record per thread, so a failure never shows up as
// another thread's.
#pragma once

#include <cstdint>

namespace nemlo {

enum class FailureStage : std::int32_t {
    none = 0,
    argument = 1,
    open = 2,
    purge = 3,
    write = 4,
    read = 5,
    reply = 6,
    unrequested = 7,
};

enum class FailureReason : std::int32_t {
    none = 0,
    no_such_port = 1,
    permission = 2,
    busy = 3,
    not_serial = 4,
    settings = 5,
    no_usb_driver = 6,
    no_such_bridge = 7,
    hung_up = 8,
};

struct Failure {
    FailureStage stage = FailureStage::none;
    std::int32_t system_error = 0;
    std::uint32_t expected = 0;
    std::uint32_t received = 0;
    FailureReason reason = FailureReason::none;
};

// The calling thread's record.
Failure& thread_failure() noexcept;
inline void clear_failure() noexcept { thread_failure() = Failure{}; }
inline bool failure_noted() noexcept { return thread_failure().stage != FailureStage::none; }

// The system's error number of the call that just failed (errno, or
// GetLastError on Windows); 0 when it set none.
std::int32_t last_system_error() noexcept;
// Resets the system's error number, so a call that fails without setting it
// is told from one that set it.
void reset_system_error() noexcept;

// A step that failed in a system call: stage, counts and the error number
// the call left (read now), with the reason that number stands for.
void note_system_failure(FailureStage stage, std::uint32_t expected, std::uint32_t received) noexcept;
// A step that failed with no system call to blame (a short read, a wrong
// acknowledgement).
void note_failure(FailureStage stage, std::uint32_t expected, std::uint32_t received,
                  FailureReason reason = FailureReason::none) noexcept;

// What the system's error number `error` says, for a failure at `stage`.
FailureReason reason_of(FailureStage stage, std::int32_t error) noexcept;

// The failure in words ("no reply (0 of 4 bytes)", "open: in use by another
// program"); empty for none. Written into `text`, cut to `size` with its
// terminating zero; returns the length the whole text has.
std::uint32_t describe_failure(const Failure& failure, char* text, std::uint32_t size) noexcept;
// The system's own words for an error number.
void system_error_text(std::int32_t error, char* text, std::uint32_t size) noexcept;

}  // namespace nemlo
