// The USB backend as the exported functions reach it: looked up (and the
// vendor's library loaded, once per process) at the first call an
// operation makes of its port. An operation checks its arguments before it
// touches the port, so a refused call loads nothing and leaves the
// process's choice of backend to the first call that goes through.
#pragma once

#include <cstdint>

#include "port/port.h"

namespace nemlo {

class UsbPortOnDemand final : public Port {
public:
    constexpr UsbPortOnDemand() noexcept = default;

    // Whether a call found no USB backend at all: the operation's result
    // then stands for nothing (close would report 1 for a handle it never
    // handed on).
    bool missing() const noexcept { return resolved_ && port_ == nullptr; }

    Handle open(const OpenRequest& request) noexcept override {
        Port* p = backend();
        return p != nullptr ? p->open(request) : invalid_handle();
    }
    bool close(Handle h) noexcept override {
        Port* p = backend();
        return p != nullptr && p->close(h);
    }
    bool get_state(Handle h, Dcb& dcb) noexcept override {
        Port* p = backend();
        return p != nullptr && p->get_state(h, dcb);
    }
    bool set_state(Handle h, const Dcb& dcb) noexcept override {
        Port* p = backend();
        return p != nullptr && p->set_state(h, dcb);
    }
    bool set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept override {
        Port* p = backend();
        return p != nullptr && p->set_timeouts(h, timeouts);
    }
    bool setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept override {
        Port* p = backend();
        return p != nullptr && p->setup_queues(h, in_queue, out_queue);
    }
    bool purge(Handle h, std::uint32_t flags) noexcept override {
        Port* p = backend();
        return p != nullptr && p->purge(h, flags);
    }
    bool set_event_mask(Handle h, std::uint32_t mask) noexcept override {
        Port* p = backend();
        return p != nullptr && p->set_event_mask(h, mask);
    }
    bool escape(Handle h, std::uint32_t function) noexcept override {
        Port* p = backend();
        return p != nullptr && p->escape(h, function);
    }
    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override {
        Port* p = backend();
        return p != nullptr && p->write(h, bytes, n, written);
    }
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& timeouts) noexcept override {
        Port* p = backend();
        return p != nullptr && p->read(h, buffer, n, received, timeouts);
    }
    // Without a backend there is nothing to wait for.
    void sleep_ms(std::uint32_t ms) noexcept override {
        if (Port* p = backend()) p->sleep_ms(ms);
    }

private:
    Port* backend() noexcept {
        if (!resolved_) {
            port_ = usb_port();
            resolved_ = true;
        }
        return port_;
    }

    Port* port_ = nullptr;
    bool resolved_ = false;
};

}  // namespace nemlo
