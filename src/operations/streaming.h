// Starting, reading and stopping a measurement stream, written once for
// both families. Nothing here tracks whether a stream runs: the sensor does.
#pragma once

#include <cstdint>

#include "link/quiet_line.h"
#include "os/port_lock.h"
#include "port/port.h"
#include "protocol/sensor_codec.h"

namespace nemlo::operations {

template <class Exchange>
std::int32_t start_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    if (Exchange::refuses(handle)) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    return exchange.send_at_once(codec::start_stream_request(address)) ? 1 : 0;
}

template <class Exchange>
std::int32_t stop_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    if (Exchange::refuses(handle)) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    if (!exchange.send_at_once(codec::stop_stream_request(address))) return 0;
    // The sensor may be part way through a result when the stop reaches it:
    // that result's tail still comes (held back by a bridge's latency timer
    // too), after the next exchange's purge, and nothing frames a reply, so
    // it would be read as the start of one. The stop returns once it has
    // come and the line is quiet.
    (void)drain_after_stop(port, handle, Exchange::kTimeouts);
    return 1;
}

template <class Exchange>
std::int32_t get_stream_measure(Port& port, Handle handle, std::uint16_t* value) noexcept {
    if (Exchange::refuses(handle) || value == nullptr) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    // No purge and no request: results already waiting are consumed in order.
    std::uint8_t reply[codec::kValueReplyLength];
    if (!exchange.receive(reply, codec::kValueReplyLength)) return 0;
    *value = codec::decode_value(reply);
    return 1;
}

}  // namespace nemlo::operations
