// Hello, measure and lock result through the USB bridge. Hello and measure
// repeat their exchange once when the reply does not arrive in full.
#include "frame/port_lock.h"
#include "protocol/sensor_codec.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::usb {

std::int32_t hello(Port& port, Handle handle, std::int32_t address, HelloRecord* record) noexcept {
    if (is_invalid(handle) || handle == nullptr || record == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    if (!link.usb_write(codec::hello_request(address))) return 0;
    std::uint8_t reply[codec::kHelloReplyLength];
    if (!link.usb_read(reply, codec::kHelloReplyLength)) {
        // One retry; its request may fail to go out and the reply still come.
        link.purge();
        (void)link.usb_write(codec::hello_request(address));
        if (!link.usb_read(reply, codec::kHelloReplyLength)) return 0;
    }
    *record = codec::decode_hello(reply);
    return 1;
}

std::int32_t measure(Port& port, Handle handle, std::int32_t address, std::uint16_t* value) noexcept {
    if (is_invalid(handle) || handle == nullptr || value == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    if (!link.usb_write(codec::measure_request(address))) return 0;
    link.sleep(codec::kReplyWaitMs);
    std::uint8_t reply[codec::kValueReplyLength];
    if (!link.usb_read(reply, codec::kValueReplyLength)) {
        // One retry, without the pause this time: only the read's own 1 ms.
        link.purge();
        (void)link.usb_write(codec::measure_request(address));
        if (!link.usb_read(reply, codec::kValueReplyLength)) return 0;
    }
    *value = codec::decode_value(reply);
    return 1;
}

std::int32_t lock_result(Port& port, Handle handle, std::int32_t address) noexcept {
    if (is_invalid(handle) || handle == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    return link.usb_write(codec::lock_result_request(address)) ? 1 : 0;
}

}  // namespace nemlo::usb
