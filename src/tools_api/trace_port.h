// TracePort: an observing port for the project's own tools, not part of the
// library's ABI (see tools_api/README.md).
//
// Every call goes to the wrapped port unchanged, with the same arguments,
// in the same order, and its result comes back unchanged. On the way it
// notes what happened, so a tool can say more than "0":
//   - each purge (flags), write (bytes, count written), pause and read
//     (asked, received, bytes), timed from the port's creation, handed to an
//     optional sink;
//   - a summary of the exchange since the last begin(): the last write and
//     the last read, whether the call itself failed and with which errno.
// The calls of the open and of the line set-up pass straight through
// (ForwardingPort): they are no part of any exchange with the sensor.
//
// With sliced reads switched on, a read is carried out as a series of short
// one-byte reads whose time-outs add up to the caller's (the total deadline
// from the call's start, the interval from the last byte), so a question
// asked between them (a stop signal, a deadline of the tool's own) can end
// the read early: the library then sees a read that timed out short. Only
// for ports that honour the time-outs of each call (the POSIX backend and
// the kernel's FTDI driver); a driver that keeps its own would ignore the
// short ones.
//
// The clock is injected so the times and deadlines are testable; the
// default is the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "port/forwarding_port.h"
#include "port/port.h"

namespace nemlo::tools {

struct TraceEvent {
    enum class Kind { kPurge, kWrite, kSleep, kRead };
    Kind kind = Kind::kPurge;
    std::chrono::nanoseconds at{};    // since the port was made
    std::uint32_t value = 0;          // purge flags, pause ms, bytes asked (write: bytes handed in)
    std::vector<std::uint8_t> bytes;  // written (all handed in) or received
    std::uint32_t count = 0;          // write: reported written; read: received
    bool ok = true;                   // the call's own result
    int error = 0;                    // errno after a failed call, 0 if none was set
};

// What the exchange since begin() did last.
struct ExchangeRecord {
    // The last write or read call, whichever came later.
    std::optional<TraceEvent> last_io;

    // The last call failed outright (the port went away, or the system
    // refused it), as opposed to a read that timed out short.
    bool call_failed() const { return last_io && !last_io->ok; }
};

class TracePort final : public ForwardingPort {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(const TraceEvent&)>;
    using Cancel = std::function<bool()>;

    // The longest one-byte read of a sliced read: how long a cancel waits.
    static constexpr std::chrono::milliseconds kSlice{50};

    explicit TracePort(Port& inner, Sink sink = {}, Now now = {});

    // Starts a new exchange record.
    void begin() { record_ = {}; }
    const ExchangeRecord& record() const { return record_; }

    // Reads are sliced from now on, and end early once `cancel` says so;
    // an empty function goes back to passing reads straight through.
    void slice_reads(Cancel cancel) { cancel_ = std::move(cancel); }

    bool purge(Handle h, std::uint32_t flags) noexcept override;
    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override;
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& timeouts) noexcept override;
    void sleep_ms(std::uint32_t ms) noexcept override;
    void pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept override;

private:
    Port& target() noexcept override { return inner_; }
    void emit(TraceEvent event) noexcept;
    bool sliced_read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                     const CommTimeouts& timeouts) noexcept;

    Port& inner_;
    Sink sink_;
    Now now_;
    std::chrono::steady_clock::time_point start_;
    ExchangeRecord record_;
    Cancel cancel_;
};

}  // namespace nemlo::tools
