// The raw pass-through through the USB bridge. Unlike the serial one, a
// short reply is a failure and the reply length is never written.
#include "os/port_lock.h"
#include "protocol/sensor_codec.h"
#include "usb/usb_exchange.h"
#include "usb/usb_link.h"

namespace nemlo {

std::int32_t UsbExchange::custom_cmd(Port& port, Handle handle, const std::uint8_t* request,
                                     std::uint32_t request_length, std::uint8_t* reply,
                                     std::uint32_t* reply_length) noexcept {
    // Handle 0 is not refused here: the vendor's library is left to fail it.
    if (is_invalid(handle) || request == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    if (request_length != 0 && !link.usb_write(request, request_length)) return 0;
    link.sleep(codec::kReplyWaitMs);
    // Straight into the caller's buffer: after a short reply the bytes that
    // arrived are there, while the length still says how many were wanted.
    if (reply != nullptr && reply_length != nullptr && !link.usb_read(reply, *reply_length)) return 0;
    return 1;
}

}  // namespace nemlo
