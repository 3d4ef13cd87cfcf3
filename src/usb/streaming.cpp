// Starting, reading and stopping a measurement stream through the USB bridge.
#include "frame/port_lock.h"
#include "link/quiet_line.h"
#include "protocol/sensor_codec.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::usb {
namespace {

bool send_stream_command(UsbLink& link, const codec::ShortFrame& request) noexcept {
    link.purge();
    return link.usb_write(request);
}

}  // namespace

std::int32_t start_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    if (is_invalid(handle) || handle == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    return send_stream_command(link, codec::start_stream_request(address)) ? 1 : 0;
}

std::int32_t stop_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    if (is_invalid(handle) || handle == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    if (!send_stream_command(link, codec::stop_stream_request(address))) return 0;
    // As on the serial link: the tail of a result in flight, held back by
    // the bridge's latency timer too, arrives before the stop returns.
    (void)drain_after_stop(port, handle, kUsbTimeouts);
    return 1;
}

std::int32_t get_stream_measure(Port& port, Handle handle, std::uint16_t* value) noexcept {
    if (is_invalid(handle) || handle == nullptr || value == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    std::uint8_t reply[codec::kValueReplyLength];
    if (!link.usb_read(reply, codec::kValueReplyLength)) return 0;
    *value = codec::decode_value(reply);
    return 1;
}

}  // namespace nemlo::usb
