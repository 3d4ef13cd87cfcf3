// A fake port answered by the fuzz input: every call takes one control byte
// that says whether it fails and, for reads and writes, what it reports.
// It aborts at once on a call it must never see: another handle than the
// one expected, a transfer past the caller's buffers, an exchange call
// made without PortLock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/port.h"
#include "script.h"

namespace nemlo::fuzz {

// The control byte of a call. Bit 0: the call returns failure. Bit 7: ask
// from another thread whether PortLock is held during this call.
// Reads, bits 1-2: all n bytes, one short, none, or a count byte follows
//   (taken modulo n + 1); the delivered bytes follow in the input.
// Writes, bits 1-3: the count reported: n, 0, n - 1, n + 1, all ones, four
//   input bytes, n / 2, or left as the caller set it.
// Open, bits 0-2: 1 null, 2 all-ones, 3 0xFFFFFFFF, 4 eight input bytes,
//   anything else opened_handle(); open has no failure bit.
// get_state, bit 1: the record is 28 input bytes instead of zeros.
inline constexpr std::uint8_t kFails = 0x01;
inline constexpr std::uint8_t kProbeLock = 0x80;

// A buffer of the caller's that a transfer may touch.
struct CallerBuffer {
    const void* begin;
    std::size_t size;
    bool port_may_fill;  // a destination, not an input
    const char* name;
};

struct ReadRecord {
    const std::uint8_t* buffer;
    std::uint32_t wanted;
    std::vector<std::uint8_t> delivered;
    bool ok;
};

class ScriptedPort final : public Port {
public:
    // The handle open() hands out unless the input says otherwise.
    static Handle opened_handle() noexcept { return reinterpret_cast<Handle>(std::uintptr_t{0x0BEE}); }

    ScriptedPort(Script& script, const char* operation) noexcept : script_(script), operation_(operation) {}

    // Calls must carry this handle; without one, only open() may be called,
    // and its result becomes the expected handle.
    void expect_handle(Handle h) noexcept {
        expected_ = h;
        have_expected_ = true;
    }
    // Every call of an exchange is made with PortLock held.
    void expect_lock_held() noexcept { lock_held_ = true; }
    void add_caller_buffer(const CallerBuffer& b) { buffers_.push_back(b); }

    int calls = 0;
    int opens = 0;
    const char* open_name = nullptr;
    Handle open_result = nullptr;
    std::vector<Handle> closed;
    std::vector<ReadRecord> reads;
    bool configuration_failed = false;  // a get_state .. set_event_mask call failed
    bool state_applied = false;
    Dcb applied_state{};

    Handle open(const OpenRequest& request) noexcept override;
    bool close(Handle h) noexcept override;
    bool get_state(Handle h, Dcb& dcb) noexcept override;
    bool set_state(Handle h, const Dcb& dcb) noexcept override;
    bool set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept override;
    bool setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept override;
    bool purge(Handle h, std::uint32_t flags) noexcept override;
    bool set_event_mask(Handle h, std::uint32_t mask) noexcept override;
    bool escape(Handle h, std::uint32_t function) noexcept override;
    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override;
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& timeouts) noexcept override;
    void sleep_ms(std::uint32_t ms) noexcept override;
    void pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept override;

private:
    // Counts the call, checks its handle and the lock, and takes its control byte.
    std::uint8_t enter(const char* role, Handle h) noexcept;
    bool simple(const char* role, Handle h) noexcept;
    void check_transfer(const char* role, const std::uint8_t* p, std::uint32_t n, bool port_fills) const noexcept;

    Script& script_;
    const char* operation_;
    Handle expected_ = nullptr;
    bool have_expected_ = false;
    bool lock_held_ = false;
    std::vector<CallerBuffer> buffers_;
};

// Prints what went wrong and aborts, so libFuzzer keeps the input.
[[noreturn]] void violation(const char* operation, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace nemlo::fuzz
