#include "link/quiet_line.h"

#include <chrono>

#include "ext/last_failure.h"

namespace nemlo {
namespace {

// Read in pieces this big: a backlog drains in a few calls, and a piece at
// 115200 baud still takes longer than a system's wake-up.
constexpr std::uint32_t kPiece = 64;

}  // namespace

std::uint64_t steady_ms() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint32_t quiet_window_ms(Port& port, Handle handle) noexcept {
    Dcb dcb{};
    return quiet_window_ms(port.get_state(handle, dcb) ? dcb.BaudRate : 0);
}

QuietLine wait_quiet(Port& port, Handle handle, std::uint32_t window_ms, std::uint32_t limit_ms,
                     const CommTimeouts& restore, MonotonicMs now) noexcept {
    // Only the total constant: a piece's read returns once the window has
    // passed, with whatever came in it. The vendor's library on Linux and
    // macOS honours no other field, so nothing else is relied on.
    const CommTimeouts listening{0, 0, window_ms, 0, 0};
    (void)port.set_timeouts(handle, listening);
    QuietLine result;
    const std::uint64_t until = now() + (limit_ms > window_ms ? limit_ms : window_ms);
    for (;;) {
        std::uint8_t piece[kPiece];
        std::uint32_t received = 0;
        reset_system_error();
        if (!port.read(handle, piece, kPiece, received, listening)) {
            note_system_failure(FailureStage::read, kPiece, received);
            result.line_ok = false;
            result.dropped += received;
            break;
        }
        result.dropped += received;
        if (received == 0) {
            result.quiet = true;
            break;
        }
        if (now() >= until) {
            note_failure(FailureStage::unrequested, 0, result.dropped);
            break;
        }
    }
    (void)port.set_timeouts(handle, restore);
    return result;
}

QuietLine drain_after_stop(Port& port, Handle handle, const CommTimeouts& restore, MonotonicMs now) noexcept {
    const std::uint32_t window = quiet_window_ms(port, handle);
    return wait_quiet(port, handle, window, 2 * window, restore, now);
}

}  // namespace nemlo
