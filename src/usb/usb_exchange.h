// The USB family in the operations' vocabulary (operations/*.h): which
// handles it refuses, how it purges, sends a request, sends a stream
// command and receives a reply, and that hello and measure are repeated
// once when their reply does not arrive in full.
#pragma once

#include <array>
#include <cstdint>

#include "port/port.h"
#include "usb/usb_link.h"

namespace nemlo {

class UsbExchange {
public:
    UsbExchange(Port& port, Handle handle) noexcept : link_(port, handle) {}

    // The vendor's library has no handle 0 either.
    static bool refuses(Handle handle) noexcept { return is_invalid(handle) || handle == nullptr; }
    // Hello and measure repeat their exchange once.
    static constexpr int kRepeats = 1;
    // The time-outs set again after listening to the line.
    static constexpr CommTimeouts kTimeouts = kUsbTimeouts;

    // Pending transfers abandoned; buffered bytes stay.
    void purge() noexcept { link_.purge(); }
    // A purge, then the request byte by byte, unpaced.
    template <std::size_t N>
    bool send(const std::array<std::uint8_t, N>& frame) noexcept {
        return link_.usb_write(frame);
    }
    // Stream commands go out like any request.
    template <std::size_t N>
    bool send_at_once(const std::array<std::uint8_t, N>& frame) noexcept {
        return link_.usb_write(frame);
    }
    // 1 ms, then the read; only the count is consulted.
    bool receive(std::uint8_t* reply, std::uint32_t n) noexcept { return link_.usb_read(reply, n); }
    void sleep(std::uint32_t ms) noexcept { link_.sleep(ms); }

    // The family's own open, close and raw command (open_port.cpp,
    // custom_cmd.cpp).
    static std::int32_t open_port(Port& port, const char* description, std::uint32_t baud, Handle* handle) noexcept;
    static std::int32_t close_port(Port& port, Handle handle) noexcept;
    static std::int32_t custom_cmd(Port& port, Handle handle, const std::uint8_t* request, std::uint32_t request_length,
                                   std::uint8_t* reply, std::uint32_t* reply_length) noexcept;

private:
    UsbLink link_;
};

}  // namespace nemlo
