// A port that hands every role to another port, arguments and results
// unchanged: the base of the ports that wrap one (to choose it late, to
// observe it, to add to it). A wrapper overrides only the roles it changes.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace nemlo {

class ForwardingPort : public Port {
public:
    Handle open(const OpenRequest& request) noexcept override { return target().open(request); }
    bool close(Handle h) noexcept override { return target().close(h); }
    bool get_state(Handle h, Dcb& dcb) noexcept override { return target().get_state(h, dcb); }
    bool set_state(Handle h, const Dcb& dcb) noexcept override { return target().set_state(h, dcb); }
    bool set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept override {
        return target().set_timeouts(h, timeouts);
    }
    bool setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept override {
        return target().setup_queues(h, in_queue, out_queue);
    }
    bool purge(Handle h, std::uint32_t flags) noexcept override { return target().purge(h, flags); }
    bool set_event_mask(Handle h, std::uint32_t mask) noexcept override { return target().set_event_mask(h, mask); }
    bool escape(Handle h, std::uint32_t function) noexcept override { return target().escape(h, function); }
    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override {
        return target().write(h, bytes, n, written);
    }
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& timeouts) noexcept override {
        return target().read(h, buffer, n, received, timeouts);
    }
    void sleep_ms(std::uint32_t ms) noexcept override { target().sleep_ms(ms); }
    void pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept override {
        target().pause(h, chain, ms, wire_bits);
    }
    Clock& clock() noexcept override { return target().clock(); }

protected:
    constexpr ForwardingPort() noexcept = default;
    ~ForwardingPort() = default;
    ForwardingPort(const ForwardingPort&) = default;
    ForwardingPort& operator=(const ForwardingPort&) = default;

    // The port every role goes to.
    virtual Port& target() noexcept = 0;
};

}  // namespace nemlo
