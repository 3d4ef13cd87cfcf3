#include "tools_api/trace_port.h"

#include <algorithm>
#include <cerrno>
#include <optional>

namespace nemlo::tools {

TracePort::TracePort(Port& inner, Sink sink, Now now)
    : inner_(inner),
      sink_(std::move(sink)),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })),
      start_(now_()) {}

void TracePort::emit(TraceEvent event) noexcept {
    try {
        event.at = now_() - start_;
        if (event.kind == TraceEvent::Kind::kWrite || event.kind == TraceEvent::Kind::kRead) record_.last_io = event;
        if (sink_) sink_(event);
    } catch (...) {
        // Tracing never changes the exchange; a lost line is all it costs.
    }
}

bool TracePort::purge(Handle h, std::uint32_t flags) noexcept {
    errno = 0;
    const bool ok = inner_.purge(h, flags);
    const int error = errno;
    TraceEvent e;
    e.kind = TraceEvent::Kind::kPurge;
    e.value = flags;
    e.ok = ok;
    e.error = ok ? 0 : error;
    emit(std::move(e));
    return ok;
}

bool TracePort::write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept {
    errno = 0;
    const bool ok = inner_.write(h, bytes, n, written);
    const int error = errno;
    TraceEvent e;
    e.kind = TraceEvent::Kind::kWrite;
    e.value = n;
    if (bytes != nullptr) {
        try {
            e.bytes.assign(bytes, bytes + n);
        } catch (...) {
        }
    }
    e.count = written;
    e.ok = ok;
    e.error = ok ? 0 : error;
    emit(std::move(e));
    return ok;
}

bool TracePort::read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                     const CommTimeouts& timeouts) noexcept {
    errno = 0;
    const bool ok =
        cancel_ ? sliced_read(h, buffer, n, received, timeouts) : inner_.read(h, buffer, n, received, timeouts);
    const int error = errno;
    TraceEvent e;
    e.kind = TraceEvent::Kind::kRead;
    e.value = n;
    if (buffer != nullptr && received <= n) {
        try {
            e.bytes.assign(buffer, buffer + received);
        } catch (...) {
        }
    }
    e.count = received;
    e.ok = ok;
    e.error = ok ? 0 : error;
    emit(std::move(e));
    return ok;
}

bool TracePort::sliced_read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                            const CommTimeouts& timeouts) noexcept {
    constexpr std::uint32_t kMaxDword = 0xFFFFFFFFu;
    const std::uint32_t interval = timeouts.ReadIntervalTimeout;
    const bool has_total = timeouts.ReadTotalTimeoutMultiplier != 0 || timeouts.ReadTotalTimeoutConstant != 0;
    // "Return what is buffered" and its variants take no time worth slicing.
    if (n == 0 || buffer == nullptr || interval == kMaxDword) return inner_.read(h, buffer, n, received, timeouts);
    received = 0;
    try {
        using std::chrono::milliseconds;
        const auto start = now_();
        const auto deadline = start + milliseconds(std::uint64_t{timeouts.ReadTotalTimeoutMultiplier} * n +
                                                   timeouts.ReadTotalTimeoutConstant);
        std::optional<std::chrono::steady_clock::time_point> last_byte;
        while (received < n && !cancel_()) {
            const auto now = now_();
            auto wait = std::chrono::steady_clock::duration(kSlice);
            if (has_total) {
                if (now >= deadline) break;
                wait = std::min(wait, deadline - now);
            }
            if (last_byte && interval != 0) {
                const auto until = *last_byte + milliseconds(interval);
                if (now >= until) break;
                wait = std::min(wait, until - now);
            }
            // Rounded up: a zero constant would mean no time-out at all.
            const auto ms = std::max<std::int64_t>(1, std::chrono::ceil<milliseconds>(wait).count());
            const CommTimeouts one{0, 0, static_cast<std::uint32_t>(ms), timeouts.WriteTotalTimeoutMultiplier,
                                   timeouts.WriteTotalTimeoutConstant};
            std::uint32_t got = 0;
            if (!inner_.read(h, buffer + received, 1, got, one)) return false;
            if (got != 0) {
                received += 1;
                last_byte = now_();
            }
        }
        return true;
    } catch (...) {
        // The clock or the question threw: the read ends as if it timed out.
        return true;
    }
}

void TracePort::sleep_ms(std::uint32_t ms) noexcept {
    TraceEvent e;
    e.kind = TraceEvent::Kind::kSleep;
    e.value = ms;
    emit(std::move(e));
    inner_.sleep_ms(ms);
}

// Shown as the pause asked for; the wire time it adds is the line's.
void TracePort::pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept {
    TraceEvent e;
    e.kind = TraceEvent::Kind::kSleep;
    e.value = ms;
    emit(std::move(e));
    inner_.pause(h, chain, ms, wire_bits);
}

}  // namespace nemlo::tools
