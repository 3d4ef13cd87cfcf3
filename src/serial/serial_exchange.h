// The serial family in the operations' vocabulary (operations/*.h): which
// handles it refuses, how it purges, sends a request, sends a stream
// command and receives a reply, and that it never repeats an exchange.
#pragma once

#include <array>
#include <cstdint>

#include "port/port.h"
#include "serial/serial_link.h"

namespace nemlo {

class SerialExchange {
public:
    SerialExchange(Port& port, Handle handle) noexcept : link_(port, handle) {}

    // Handle 0 is passed on to the port, where every call then fails.
    static bool refuses(Handle handle) noexcept { return is_invalid(handle); }
    // No retries on the serial link: each operation makes one attempt.
    static constexpr int kRepeats = 0;
    // The time-outs set again after listening to the line.
    static constexpr CommTimeouts kTimeouts = kSerialTimeouts;

    // Both buffers emptied: stale bytes never reach the next decoder.
    void purge() noexcept { link_.purge(kSerialPurge); }
    // A request, paced: 10 ms after every byte.
    template <std::size_t N>
    bool send(const std::array<std::uint8_t, N>& frame) noexcept {
        return link_.paced_write(frame);
    }
    // Start and stop go out in one write: a streaming sensor must see the
    // stop without waiting out the pacing between its bytes.
    template <std::size_t N>
    bool send_at_once(const std::array<std::uint8_t, N>& frame) noexcept {
        return link_.direct_write(frame);
    }
    // A reply of exactly n bytes; no pause of its own before the read.
    bool receive(std::uint8_t* reply, std::uint32_t n) noexcept { return link_.read_exact(reply, n); }
    void sleep(std::uint32_t ms) noexcept { link_.sleep(ms); }

    // The family's own open, close and raw command (open_port.cpp,
    // custom_cmd.cpp).
    static std::int32_t open_port(Port& port, const char* name, std::uint32_t baud, Handle* handle) noexcept;
    static std::int32_t close_port(Port& port, Handle handle) noexcept;
    static std::int32_t custom_cmd(Port& port, Handle handle, const std::uint8_t* request, std::uint32_t request_length,
                                   std::uint8_t* reply, std::uint32_t* reply_length) noexcept;

private:
    SerialLink link_;
};

}  // namespace nemlo
