// Opening and closing an FTDI bridge by its description. Neither takes
// PortLock. Unlike the serial open, every configuration step is checked:
// a bridge that refuses one is closed again.
#include <cstdint>

#include "ext/last_failure.h"
#include "port/port.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::usb {
namespace {

inline constexpr std::uint32_t kOpenByDescription = 0x02;
inline constexpr std::uint32_t kQueueSize = 1024;
inline constexpr std::uint32_t kEventMask = kEvRxChar | kEvTxEmpty;  // 5

// The flags word: binary on; parity checking, every kind of flow control,
// DTR and RTS (both "disable"), error and null replacement and
// abort-on-error off; bit 15 and up as the bridge reported them.
inline constexpr std::uint32_t kKeepFlags = 0xFFFF8001u;
inline constexpr std::uint32_t kSetFlags = dcb_flag::kBinary;

// The vendor's library reports a failed open as the all-ones pointer on
// Windows but as the 32-bit 0xFFFFFFFF on Linux and macOS.
bool is_no_device(Handle h) noexcept {
    return h == nullptr || is_invalid(h) || reinterpret_cast<std::uintptr_t>(h) == 0xFFFFFFFFu;
}

bool configure(Port& port, Handle h, std::uint32_t baud) noexcept {
    Dcb dcb{};
    if (!port.get_state(h, dcb)) return false;
    dcb.DCBlength = sizeof(Dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = kEvenParity;
    dcb.StopBits = kOneStopBit;
    dcb.flags = (dcb.flags & kKeepFlags) | kSetFlags;
    return port.set_state(h, dcb) && port.set_timeouts(h, kUsbTimeouts) &&
           port.setup_queues(h, kQueueSize, kQueueSize) && port.purge(h, kUsbPurge) &&
           port.set_event_mask(h, kEventMask);
}

}  // namespace

std::int32_t open_port(Port& port, const char* description, std::uint32_t baud, Handle* handle) noexcept {
    if (handle == nullptr || description == nullptr) return 0;

    reset_system_error();
    const Handle h =
        port.open({description, kGenericReadWrite, 0, kOpenExisting, kAttributeNormal | kOpenByDescription});
    if (is_no_device(h)) {
        // The vendor's library sets no error number: a bridge it cannot
        // open is one it did not find. The kernel's driver says more.
        note_system_failure(FailureStage::open, 0, 0);
        Failure& failure = thread_failure();
        if (failure.reason == FailureReason::none) failure.reason = FailureReason::no_such_bridge;
        return 0;
    }
    reset_system_error();
    if (!configure(port, h, baud)) {
        note_system_failure(FailureStage::open, 0, 0);
        Failure& failure = thread_failure();
        if (failure.reason == FailureReason::none) failure.reason = FailureReason::settings;
        (void)port.close(h);
        return 0;
    }
    *handle = h;
    return 1;
}

std::int32_t close_port(Port& port, Handle handle) noexcept {
    if (handle == nullptr || is_invalid(handle)) return 0;
    (void)port.close(handle);
    return 1;
}

}  // namespace nemlo::usb
