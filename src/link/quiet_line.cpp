#include "link/quiet_line.h"

#include "ext/last_failure.h"

namespace nemlo {
namespace {

// Read in pieces of the longest reply: no buffer of the library's own is
// larger, and a backlog still drains in a few calls.
constexpr std::uint32_t kPiece = 16;

}  // namespace

std::uint32_t quiet_window_ms(Port& port, Handle handle) noexcept {
    Dcb dcb{};
    return quiet_window_ms(port.get_state(handle, dcb) ? dcb.BaudRate : 0);
}

QuietLine wait_quiet(Port& port, Handle handle, std::uint32_t window_ms, std::uint32_t limit_ms,
                     const CommTimeouts& restore) noexcept {
    // Only the total constant: a piece's read returns once the window has
    // passed, with whatever came in it. The vendor's library on Linux and
    // macOS honours no other field, so nothing else is relied on. A window
    // of 0 is a look at what already waits (a zero constant alone would
    // mean no time-out at all).
    constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
    const CommTimeouts listening =
        window_ms != 0 ? CommTimeouts{0, 0, window_ms, 0, 0} : CommTimeouts{kMaxDword, 0, 0, 0, 0};
    (void)port.set_timeouts(handle, listening);
    QuietLine result;
    Clock& clock = port.clock();
    const std::int64_t until = clock.now_ns() + std::int64_t{limit_ms > window_ms ? limit_ms : window_ms} * kNsPerMs;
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
        if (clock.now_ns() >= until) {
            note_failure(FailureStage::unrequested, 0, result.dropped);
            break;
        }
    }
    (void)port.set_timeouts(handle, restore);
    return result;
}

QuietLine drain_after_stop(Port& port, Handle handle, const CommTimeouts& restore) noexcept {
    const std::uint32_t window = quiet_window_ms(port, handle);
    return wait_quiet(port, handle, window, 2 * window, restore);
}

}  // namespace nemlo
