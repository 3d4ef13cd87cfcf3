#include "port/usb_backend.h"

#include <cstdint>

#include "port/d2xx/d2xx_port.h"
#include "port/usb_fallback.h"

namespace nemlo {
namespace {

class NullUsbPort final : public Port, public UsbQueries {
public:
    Handle open(const OpenRequest&) noexcept override { return invalid_handle(); }
    bool close(Handle) noexcept override { return false; }
    bool get_state(Handle, Dcb&) noexcept override { return false; }
    bool set_state(Handle, const Dcb&) noexcept override { return false; }
    bool set_timeouts(Handle, const CommTimeouts&) noexcept override { return false; }
    bool setup_queues(Handle, std::uint32_t, std::uint32_t) noexcept override { return false; }
    bool purge(Handle, std::uint32_t) noexcept override { return false; }
    bool set_event_mask(Handle, std::uint32_t) noexcept override { return false; }
    bool escape(Handle, std::uint32_t) noexcept override { return false; }
    bool write(Handle, const std::uint8_t*, std::uint32_t, std::uint32_t& written) noexcept override {
        written = 0;
        return false;
    }
    bool read(Handle, std::uint8_t*, std::uint32_t, std::uint32_t& received, const CommTimeouts&) noexcept override {
        received = 0;
        return false;
    }
    // No device, nothing to wait for.
    void sleep_ms(std::uint32_t) noexcept override {}
    void pause(Handle, PauseChain&, std::uint32_t, std::uint32_t) noexcept override {}

    std::vector<UsbBridge> bridges() const override { return {}; }
    std::string device_node(const std::string&) const override { return {}; }
    bool per_call_timeouts() const noexcept override { return false; }
};

constinit NullUsbPort g_null_usb_port;

struct Choice {
    UsbProvider provider;
    Port* port;
    const UsbQueries* queries;
};

Choice choose() noexcept {
    if (D2xxPort* vendor = d2xx::vendor_port()) return {UsbProvider::vendor_library, vendor, vendor};
    const UsbFallback fallback = usb_fallback();
    return {fallback.provider, fallback.port, fallback.queries};
}

// Made once, under the guard of the function-local static, so several
// threads asking at once load the vendor's library once and all see the
// same choice.
const Choice& chosen() noexcept {
    static const Choice choice = choose();
    return choice;
}

}  // namespace

Port& null_usb_port() noexcept { return g_null_usb_port; }

const UsbQueries& null_usb_queries() noexcept { return g_null_usb_port; }

UsbProvider usb_provider() noexcept { return chosen().provider; }

Port& usb_backend() noexcept { return *chosen().port; }

const UsbQueries& usb_queries() noexcept { return *chosen().queries; }

Port* usb_port() noexcept {
    Port& port = usb_backend();
    return &port == &g_null_usb_port ? nullptr : &port;
}

}  // namespace nemlo
