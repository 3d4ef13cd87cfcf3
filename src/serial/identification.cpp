// Hello, measure and lock result over the serial link.
#include "frame/port_lock.h"
#include "protocol/sensor_codec.h"
#include "serial/operations.h"
#include "serial/serial_link.h"

namespace nemlo::serial {

std::int32_t hello(Port& port, Handle handle, std::int32_t address, HelloRecord* record) noexcept {
    if (is_invalid(handle) || record == nullptr) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    link.purge(kSerialPurge);
    if (!link.paced_write(codec::hello_request(address))) return 0;
    // The pause after the last request byte is the only gap before the reply.
    std::uint8_t reply[codec::kHelloReplyLength];
    if (!link.read_exact(reply, codec::kHelloReplyLength)) return 0;
    *record = codec::decode_hello(reply);
    return 1;
}

std::int32_t measure(Port& port, Handle handle, std::int32_t address, std::uint16_t* value) noexcept {
    if (is_invalid(handle) || value == nullptr) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    link.purge(kSerialPurge);
    if (!link.paced_write(codec::measure_request(address))) return 0;
    link.sleep(codec::kReplyWaitMs);
    std::uint8_t reply[codec::kValueReplyLength];
    if (!link.read_exact(reply, codec::kValueReplyLength)) return 0;
    *value = codec::decode_value(reply);
    return 1;
}

std::int32_t lock_result(Port& port, Handle handle, std::int32_t address) noexcept {
    if (is_invalid(handle)) return 0;

    PortLock lock;
    SerialLink link(port, handle);
    link.purge(kSerialPurge);
    return link.paced_write(codec::lock_result_request(address)) ? 1 : 0;
}

}  // namespace nemlo::serial
