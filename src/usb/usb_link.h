// UsbLink: the byte-moving primitives of the USB family, over the port
// interface backed by the vendor's D2XX library (or, on Linux without it,
// the kernel's FTDI driver). Every call is made with PortLock held.
#pragma once

#include <array>
#include <cstdint>

#include "port/port.h"

namespace nemlo {

// Read time-outs fixed at open: the bridge's USB latency needs more room
// than a serial port, 100 ms between bytes and 100 ms per byte plus 800 ms.
inline constexpr CommTimeouts kUsbTimeouts{100, 100, 800, 0, 0};

// Every USB purge only abandons pending transfers; none empties buffers.
inline constexpr std::uint32_t kUsbPurge = kPurgeTxAbort | kPurgeRxAbort;  // 3

// The bridge needs a moment after the request before its reply is read.
inline constexpr std::uint32_t kUsbReadLeadInMs = 1;

class UsbLink {
public:
    UsbLink(Port& port, Handle handle) noexcept : port_(port), handle_(handle), pauses_(port.clock()) {}

    // PurgeComm with flags 3; the result is not consulted.
    void purge() noexcept;
    // A purge, then one write call per byte, no pauses. Only the reported
    // counts are consulted: anything but 1 stops the frame.
    bool usb_write(const std::uint8_t* bytes, std::uint32_t n) noexcept;
    // 1 ms, then one read call for n bytes; only the count is consulted, and
    // the bytes that did arrive stay in the buffer either way.
    bool usb_read(std::uint8_t* buffer, std::uint32_t n) noexcept;
    // A pause on the operation's chain: it ends ms after the one before it.
    void sleep(std::uint32_t ms) noexcept { port_.pause(handle_, pauses_, ms, 0); }

    template <std::size_t N>
    bool usb_write(const std::array<std::uint8_t, N>& frame) noexcept {
        return usb_write(frame.data(), static_cast<std::uint32_t>(N));
    }

private:
    Port& port_;
    Handle handle_;
    // The operation's pauses; a read, which waits on the sensor, restarts it.
    PauseChain pauses_;
};

}  // namespace nemlo
