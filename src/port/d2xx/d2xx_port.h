// The USB backend of the port interface: every role is one of the vendor's
// FT_W32_* calls, made through the function table resolved at load time.
// Nothing here knows the operating system; vendor_library_*.cpp finds the
// library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "port/d2xx/d2xx_api.h"
#include "port/d2xx/vendor_library.h"
#include "port/port.h"
#include "port/usb_backend.h"

namespace nemlo {

class D2xxPort final : public Port, public UsbQueries {
public:
    // `listing` may be left empty: the port then lists no bridge.
    explicit constexpr D2xxPort(const d2xx::Functions& functions, const d2xx::Listing& listing = {}) noexcept
        : ft_(functions), listing_(listing) {}

    // The vendor's handle exactly as its open returned it, failure values
    // included: the USB link decides what counts as no device.
    Handle open(const OpenRequest& request) noexcept override;
    bool close(Handle h) noexcept override;
    bool get_state(Handle h, Dcb& dcb) noexcept override;
    bool set_state(Handle h, const Dcb& dcb) noexcept override;
    bool set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept override;
    bool setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept override;
    bool purge(Handle h, std::uint32_t flags) noexcept override;
    bool set_event_mask(Handle h, std::uint32_t mask) noexcept override;
    // The vendor's library has no EscapeCommFunction: always false.
    bool escape(Handle h, std::uint32_t function) noexcept override;
    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override;
    // The vendor's driver keeps the time-outs set at open; `timeouts` is
    // not needed.
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& timeouts) noexcept override;
    // The frame layer's clock.
    void sleep_ms(std::uint32_t ms) noexcept override;
    void pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept override;

    // The vendor's device list: descriptions as its open compares them.
    // Devices that another process has open may report empty strings.
    std::vector<UsbBridge> bridges() const override;
    // The vendor's library drives its bridges itself: no node to name.
    std::string device_node(const std::string&) const override { return {}; }
    bool per_call_timeouts() const noexcept override { return false; }

private:
    d2xx::Functions ft_;
    d2xx::Listing listing_;
};

namespace d2xx {

// Fills `listing` with the two functions of the device list, each left null
// when `library` lacks it.
void resolve_listing(Library library, Listing& listing) noexcept;

// Fills `functions` with all ten FT_W32_* functions of `library`. False when
// any one is missing, and `functions` is then left as it was.
bool resolve_functions(Library library, Functions& functions) noexcept;

// The vendor's library as a port: loaded at the first call, once per
// process; null when it is missing or lacks one of the ten functions.
D2xxPort* vendor_port() noexcept;

}  // namespace d2xx

}  // namespace nemlo
