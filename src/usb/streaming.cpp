// Starting, reading and stopping a measurement stream through the USB bridge.
#include "frame/port_lock.h"
#include "protocol/sensor_codec.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::usb {
namespace {

std::int32_t send_stream_command(Port& port, Handle handle, const codec::ShortFrame& request) noexcept {
    if (is_invalid(handle) || handle == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    return link.usb_write(request) ? 1 : 0;
}

}  // namespace

std::int32_t start_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    return send_stream_command(port, handle, codec::start_stream_request(address));
}

std::int32_t stop_stream(Port& port, Handle handle, std::int32_t address) noexcept {
    return send_stream_command(port, handle, codec::stop_stream_request(address));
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
