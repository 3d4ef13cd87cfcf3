// Saving the sensor's parameters to its flash and restoring them from it,
// written once for both families; neither repeats.
#pragma once

#include <cstdint>

#include "ext/last_failure.h"
#include "os/port_lock.h"
#include "port/port.h"
#include "protocol/sensor_codec.h"

namespace nemlo::operations {

// The sensor acknowledges by echoing the request's data byte; anything else,
// even a complete reply, is a failure.
template <class Exchange>
std::int32_t flash_exchange(Port& port, Handle handle, std::int32_t address, std::uint8_t what) noexcept {
    if (Exchange::refuses(handle)) return 0;

    PortLock lock;
    Exchange exchange(port, handle);
    exchange.purge();
    if (!exchange.send(codec::flash_request(address, what))) return 0;
    exchange.sleep(codec::kReplyWaitMs);
    std::uint8_t reply[codec::kByteReplyLength];
    if (!exchange.receive(reply, codec::kByteReplyLength)) return 0;
    if (codec::flash_acknowledged(reply, what)) return 1;
    note_failure(FailureStage::reply, codec::kByteReplyLength, codec::kByteReplyLength);
    return 0;
}

template <class Exchange>
std::int32_t flush_to_flash(Port& port, Handle handle, std::int32_t address) noexcept {
    return flash_exchange<Exchange>(port, handle, address, codec::kFlashSave);
}

template <class Exchange>
std::int32_t restore_from_flash(Port& port, Handle handle, std::int32_t address) noexcept {
    return flash_exchange<Exchange>(port, handle, address, codec::kFlashRestore);
}

}  // namespace nemlo::operations
