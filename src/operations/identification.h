// Hello, measure and lock result, written once for both families: an
// Exchange (SerialExchange, UsbExchange) gives each step its family's form.
#pragma once

#include <cstdint>

#include "Nemlo.h"
#include "os/port_lock.h"
#include "port/port.h"
#include "protocol/sensor_codec.h"

namespace nemlo::operations {

template <class Exchange>
std::int32_t hello(Port& port, Handle handle, std::int32_t address, HelloRecord* record) noexcept {
    if (Exchange::refuses(handle) || record == nullptr) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    if (!exchange.send(codec::hello_request(address))) return 0;
    // The pause after the last request byte is the only gap before the reply.
    std::uint8_t reply[codec::kHelloReplyLength];
    bool received = exchange.receive(reply, codec::kHelloReplyLength);
    for (int repeat = 0; !received && repeat < Exchange::kRepeats; ++repeat) {
        // The repeated request may fail to go out and the reply still come.
        exchange.purge();
        (void)exchange.send(codec::hello_request(address));
        received = exchange.receive(reply, codec::kHelloReplyLength);
    }
    if (!received) return 0;
    *record = codec::decode_hello(reply);
    return 1;
}

template <class Exchange>
std::int32_t measure(Port& port, Handle handle, std::int32_t address, std::uint16_t* value) noexcept {
    if (Exchange::refuses(handle) || value == nullptr) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    if (!exchange.send(codec::measure_request(address))) return 0;
    exchange.sleep(codec::kReplyWaitMs);
    std::uint8_t reply[codec::kValueReplyLength];
    bool received = exchange.receive(reply, codec::kValueReplyLength);
    for (int repeat = 0; !received && repeat < Exchange::kRepeats; ++repeat) {
        // Repeated without the pause: only the read's own lead-in.
        exchange.purge();
        (void)exchange.send(codec::measure_request(address));
        received = exchange.receive(reply, codec::kValueReplyLength);
    }
    if (!received) return 0;
    *value = codec::decode_value(reply);
    return 1;
}

template <class Exchange>
std::int32_t lock_result(Port& port, Handle handle, std::int32_t address) noexcept {
    if (Exchange::refuses(handle)) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    return exchange.send(codec::lock_result_request(address)) ? 1 : 0;
}

}  // namespace nemlo::operations
