// Flash save and restore through the USB bridge; no retry.
#include "ext/last_failure.h"
#include "frame/port_lock.h"
#include "protocol/sensor_codec.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::usb {
namespace {

std::int32_t flash_exchange(Port& port, Handle handle, std::int32_t address, std::uint8_t what) noexcept {
    if (is_invalid(handle) || handle == nullptr) return 0;

    PortLock lock;
    UsbLink link(port, handle);
    link.purge();
    if (!link.usb_write(codec::flash_request(address, what))) return 0;
    link.sleep(codec::kReplyWaitMs);
    std::uint8_t reply[codec::kByteReplyLength];
    if (!link.usb_read(reply, codec::kByteReplyLength)) return 0;
    if (codec::flash_acknowledged(reply, what)) return 1;
    note_failure(FailureStage::reply, codec::kByteReplyLength, codec::kByteReplyLength);
    return 0;
}

}  // namespace

std::int32_t flush_to_flash(Port& port, Handle handle, std::int32_t address) noexcept {
    return flash_exchange(port, handle, address, codec::kFlashSave);
}

std::int32_t restore_from_flash(Port& port, Handle handle, std::int32_t address) noexcept {
    return flash_exchange(port, handle, address, codec::kFlashRestore);
}

}  // namespace nemlo::usb
