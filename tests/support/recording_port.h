// A recording fake of the port interface. Every call lands in a trace of
// short lines ("purge 12", "write 01", "sleep 10", "read 4"), so a test can
// compare the whole exchange an operation made with the one it should make.
// Calls can be scripted to fail, and reads to deliver scripted replies.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "port/port.h"
#include "support/fake_clock.h"

namespace nemlo::test {

class RecordingPort final : public Port {
public:
    // The handle open() hands out.
    static Handle fake_handle() noexcept { return reinterpret_cast<Handle>(std::uintptr_t{0x1234}); }

    struct Reply {
        std::vector<std::uint8_t> bytes;  // delivered, at most the size asked for
        bool ok = true;                   // the read call's own result
    };

    // Reads pop replies in order; a read with nothing scripted receives nothing.
    void reply(std::vector<std::uint8_t> bytes, bool ok = true) { replies_.push_back({std::move(bytes), ok}); }
    // Makes the nth call (0-based) of the named role fail: "open", "close",
    // "get_state", "set_state", "set_timeouts", "setup_queues", "purge",
    // "set_event_mask", "escape", "write", "read".
    void fail(const std::string& role, int nth = 0) { failures_[role].push_back(nth); }
    // A write call that succeeds but reports `count` bytes written.
    void short_write(int nth, std::uint32_t count) { short_writes_[nth] = count; }
    // A write call that reports every byte written but returns failure.
    void lying_write(int nth) { lying_writes_.push_back(nth); }
    // What open() returns.
    Handle open_result = fake_handle();
    // The state get_state() reports.
    Dcb reported_state{};

    // When set, every call but open and close must find PortLock held (the
    // probe tells whether it is free): each one made without it fails the
    // test and is listed in `unlocked`. Opening and closing take no lock.
    bool (*lock_is_free)() = nullptr;
    std::vector<std::string> unlocked;

    // The rate the line runs at, for the wire time a pause adds (0: none).
    std::uint32_t baud = 0;
    // How long every call but a pause takes on the fake clock.
    std::int64_t call_ns = 0;
    // The clock the operations' pauses run on: nothing really sleeps.
    FakeClock fake_clock;
    struct Pause {
        std::uint32_t ms;
        std::uint32_t wire_bits;
        bool operator==(const Pause&) const = default;
    };
    // Every pause of an operation, in order (the trace shows "sleep <ms>").
    std::vector<Pause> pauses;

    const std::vector<std::string>& trace() const noexcept { return trace_; }
    // The state applied by the last set_state, and the time-outs set.
    Dcb applied_state{};
    CommTimeouts applied_timeouts{};
    std::vector<OpenRequest> opens;
    std::vector<std::string> open_names;
    // The time-outs each read was given.
    std::vector<CommTimeouts> read_timeouts;
    // Bytes written, concatenated.
    std::vector<std::uint8_t> wire;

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
    Clock& clock() noexcept override { return fake_clock; }

private:
    void check_lock(const std::string& role);
    // Counts the call and tells whether it is scripted to fail.
    bool fails(const std::string& role);

    std::vector<std::string> trace_;
    std::deque<Reply> replies_;
    std::map<std::string, std::vector<int>> failures_;
    std::map<std::string, int> calls_;
    std::map<int, std::uint32_t> short_writes_;
    std::vector<int> lying_writes_;
};

// "01 86" for {0x01, 0x86}.
std::string hex(const std::uint8_t* bytes, std::size_t n);
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace nemlo::test
