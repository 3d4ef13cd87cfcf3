// Starting, reading and stopping a measurement stream over the serial link.
// Nothing here tracks whether a stream runs: the sensor does.
#include "frame/port_lock.h"
#include "link/quiet_line.h"
#include "protocol/sensor_codec.h"
#include "serial/operations.h"
#include "serial/serial_link.h"

namespace nemlo::serial {
namespace {

// Start and stop go out in one write: a streaming sensor must see the stop
// without waiting out the pacing between its bytes.
bool send_stream_command(SerialLink& link, const codec::ShortFrame& request) noexcept {
    link.purge(kSerialPurge);
    return link.direct_write(request);
}

}  // namespace

std::int32_t start_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    if (is_invalid(handle)) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    return send_stream_command(link, codec::start_stream_request(address)) ? 1 : 0;
}

std::int32_t stop_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    if (is_invalid(handle)) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    if (!send_stream_command(link, codec::stop_stream_request(address))) return 0;
    // The sensor may be part way through a result when the stop reaches it:
    // that result's tail still comes, after the next exchange's purge, and
    // nothing frames a reply, so it would be read as the start of one. The
    // stop returns once it has come and the line is quiet.
    (void)drain_after_stop(port, handle, kSerialTimeouts);
    return 1;
}

std::int32_t get_stream_measure(Port& port, Handle handle, std::uint16_t* value) noexcept {
    if (is_invalid(handle) || value == nullptr) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    // No purge and no request: results already waiting are consumed in order.
    std::uint8_t reply[codec::kValueReplyLength];
    if (!link.read_exact(reply, codec::kValueReplyLength)) return 0;
    *value = codec::decode_value(reply);
    return 1;
}

}  // namespace nemlo::serial
