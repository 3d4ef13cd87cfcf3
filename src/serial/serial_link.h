// SerialLink: the byte-moving primitives of the serial family, over the port
// interface. Every call is made with PortLock held.
#pragma once

#include <array>
#include <cstdint>

#include "port/port.h"

namespace nemlo {

// Read time-outs fixed at open: at most 50 ms between bytes, at most
// 50 ms per wanted byte plus 100 ms in all; writes have none.
inline constexpr CommTimeouts kSerialTimeouts{50, 50, 100, 0, 0};

// Every purging serial operation empties both buffers, so stale bytes
// (an old stream, a late reply) never reach the next decoder.
inline constexpr std::uint32_t kSerialPurge = kPurgeTxClear | kPurgeRxClear;  // 12
// The raw command only abandons pending transfers: buffered bytes survive
// and reach its reply read ahead of the sensor's answer.
inline constexpr std::uint32_t kRawPurge = kPurgeTxAbort | kPurgeRxAbort;  // 3

// The sensor needs 10 ms to take in each request byte, counted from when the
// byte has arrived: a paced byte costs its time on the wire plus the pause.
inline constexpr std::uint32_t kPaceMs = 10;
// The family's frame on the line, 8E1: start, 8 data, parity and stop bits.
inline constexpr std::uint32_t kBitsPerByte = 11;

class SerialLink {
public:
    SerialLink(Port& port, Handle handle) noexcept : port_(port), handle_(handle), pauses_(port.clock()) {}

    struct ReadResult {
        bool ok;                 // the read call itself succeeded
        std::uint32_t received;  // bytes that arrived before the time-outs
        bool complete(std::uint32_t wanted) const noexcept { return ok && received == wanted; }
    };

    // PurgeComm with the given flags; the result is not consulted.
    void purge(std::uint32_t flags) noexcept;
    // One write per byte, each followed by its wire time and 10 ms (the last
    // one too); stops at the first byte not written, with the bytes before it
    // already sent.
    bool paced_write(const std::uint8_t* bytes, std::uint32_t n) noexcept;
    // One write call for all n bytes.
    bool direct_write(const std::uint8_t* bytes, std::uint32_t n) noexcept;
    // One read call for up to n bytes under the serial time-outs.
    ReadResult read(std::uint8_t* buffer, std::uint32_t n) noexcept;
    // A pause on the operation's chain: it ends ms after the one before it.
    void sleep(std::uint32_t ms) noexcept { port_.pause(handle_, pauses_, ms, 0); }

    template <std::size_t N>
    bool paced_write(const std::array<std::uint8_t, N>& frame) noexcept {
        return paced_write(frame.data(), static_cast<std::uint32_t>(N));
    }
    template <std::size_t N>
    bool direct_write(const std::array<std::uint8_t, N>& frame) noexcept {
        return direct_write(frame.data(), static_cast<std::uint32_t>(N));
    }
    // A read that must deliver exactly n bytes.
    bool read_exact(std::uint8_t* buffer, std::uint32_t n) noexcept { return read(buffer, n).complete(n); }

private:
    Port& port_;
    Handle handle_;
    // The operation's pauses; a read, which waits on the sensor, restarts it.
    PauseChain pauses_;
};

}  // namespace nemlo
