// The termios backend of the port interface: a serial port is a terminal
// device opened exclusively, its Win32 records translated to termios, and the
// read time-outs (which termios cannot hold) applied by each read itself.
//
// A handle carries the descriptor plus one, so neither null nor the all-ones
// value ever names a descriptor.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace nemlo {

class PosixPort final : public Port {
public:
    constexpr PosixPort() noexcept = default;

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

    static Handle handle_of(int fd) noexcept;
    // False for anything that cannot name a descriptor: null, the all-ones
    // value, anything past the int range.
    static bool fd_of(Handle h, int& fd) noexcept;
};

}  // namespace nemlo
