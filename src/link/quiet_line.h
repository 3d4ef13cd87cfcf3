// A quiet line: nothing arriving that nobody asked for. Both families use it
// after a stop (the result in flight when the sensor took the stop still
// comes, and must not become the next reply), and programs ask for it before
// a first request and after a failed one, through the extension interface.
//
// Written over the port interface like the links, with the lock held by the
// caller. A read's time-outs are set for the listening and the family's own
// set again afterwards, since drivers (Win32, the vendor's library) keep the
// ones set last.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace nemlo {

// One result on the line (4 bytes of 8E1, 11 bits each), the 16 ms a USB
// bridge's latency timer may hold received bytes back, and a few ms for the
// system to pass them on: 25 ms at 9600 baud, 21 ms at 115200. Lines so slow
// that a result takes longer than the cap wait the cap.
inline constexpr std::uint32_t kResultBits = 4 * 11;
inline constexpr std::uint32_t kBridgeLatencyMs = 16;
inline constexpr std::uint32_t kSystemLatencyMs = 4;
inline constexpr std::uint32_t kLongestWindowMs = 400;
// The rate assumed when the port does not say its own.
inline constexpr std::uint32_t kAssumedBaud = 9600;

constexpr std::uint32_t quiet_window_ms(std::uint32_t baud) noexcept {
    const std::uint64_t rate = baud == 0 ? kAssumedBaud : baud;
    const std::uint64_t result_ms = (std::uint64_t{kResultBits} * 1000 + rate - 1) / rate;
    const std::uint64_t window = result_ms + kBridgeLatencyMs + kSystemLatencyMs;
    return static_cast<std::uint32_t>(window < kLongestWindowMs ? window : kLongestWindowMs);
}

// The window for the port's own rate, as its state record gives it.
std::uint32_t quiet_window_ms(Port& port, Handle handle) noexcept;

struct QuietLine {
    bool line_ok = true;        // every read call succeeded
    bool quiet = false;         // a whole window passed with nothing
    std::uint32_t dropped = 0;  // bytes read and dropped
};

// Reads and drops what arrives until a window of `window_ms` passes with
// nothing, for at most `limit_ms` (at least one window), then sets
// `restore` as the port's time-outs again. The limit runs on the port's
// clock, as the operations' pauses do. A window of 0 only looks at what
// has already come (not for the vendor's library, which honours only a
// read's total constant).
QuietLine wait_quiet(Port& port, Handle handle, std::uint32_t window_ms, std::uint32_t limit_ms,
                     const CommTimeouts& restore) noexcept;

// After a stop: the tail of the result in flight arrives within a window;
// one more window in silence shows nothing follows it. At most two windows,
// so a sensor that streams on cannot hold the lock; the next exchange's own
// check then finds it.
QuietLine drain_after_stop(Port& port, Handle handle, const CommTimeouts& restore) noexcept;

}  // namespace nemlo
