// The raw pass-through: any bytes out, whatever comes back in.
#include "os/port_lock.h"
#include "protocol/sensor_codec.h"
#include "serial/serial_exchange.h"
#include "serial/serial_link.h"

namespace nemlo {

std::int32_t SerialExchange::custom_cmd(Port& port, Handle handle, const std::uint8_t* request,
                                        std::uint32_t request_length, std::uint8_t* reply,
                                        std::uint32_t* reply_length) noexcept {
    if (is_invalid(handle) || request == nullptr) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    // Abort only: bytes already buffered (stream results, say) stay and are
    // read back ahead of the sensor's answer.
    link.purge(kRawPurge);
    if (request_length != 0 && !link.paced_write(request, request_length)) return 0;
    link.sleep(codec::kReplyWaitMs);
    if (reply != nullptr && reply_length != nullptr) {
        // Straight into the caller's buffer; a short reply is still a reply.
        const SerialLink::ReadResult result = link.read(reply, *reply_length);
        if (!result.ok) return 0;
        *reply_length = result.received;
    }
    return 1;
}

}  // namespace nemlo
