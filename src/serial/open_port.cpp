// Opening and closing a serial port. Neither takes PortLock: the open's
// purge and settings apply to a port no other call can name yet.
#include "ext/last_failure.h"
#include "port/port.h"
#include "serial/operations.h"
#include "serial/serial_link.h"

namespace nemlo::serial {
namespace {

inline constexpr std::uint32_t kQueueSize = 4000;
inline constexpr std::uint32_t kPurgeAll = kPurgeTxAbort | kPurgeRxAbort | kPurgeTxClear | kPurgeRxClear;  // 15
inline constexpr std::uint32_t kEventMask = kEvRxChar | kEvTxEmpty;                                        // 5

// The flags word: binary on, DTR and RTS enabled; parity checking, every
// kind of flow control, error and null replacement and abort-on-error off;
// bit 15 and up as the driver reported them.
inline constexpr std::uint32_t kKeepFlags = 0xFFFF9011u;
inline constexpr std::uint32_t kSetFlags =
    dcb_flag::kBinary | (1u << dcb_flag::kDtrControlShift) | (1u << dcb_flag::kRtsControlShift);  // 0x1011

void apply_line_settings(Dcb& dcb, std::uint32_t baud) noexcept {
    dcb.DCBlength = sizeof(Dcb);
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = kEvenParity;
    dcb.StopBits = kOneStopBit;
    dcb.flags = (dcb.flags & kKeepFlags) | kSetFlags;
}

// A port that opened but gives no line settings: not a serial port, or one
// its driver will not set up; which, the error number tells.
void note_open_settings_failure() noexcept {
    note_system_failure(FailureStage::open, 0, 0);
    Failure& failure = thread_failure();
    if (failure.reason == FailureReason::none) failure.reason = FailureReason::settings;
}

}  // namespace

std::int32_t open_port(Port& port, const char* name, std::uint32_t baud, Handle* handle) noexcept {
    if (handle == nullptr || name == nullptr) return 0;

    reset_system_error();
    const Handle h = port.open({name, kGenericReadWrite, 0, kOpenExisting, kAttributeNormal});
    if (h == nullptr || is_invalid(h)) {
        note_system_failure(FailureStage::open, 0, 0);
        return 0;
    }

    Dcb dcb{};
    reset_system_error();
    if (!port.get_state(h, dcb)) {
        note_open_settings_failure();
        (void)port.close(h);
        return 0;
    }

    // From here on the port is ours: the configuration calls' results are
    // not consulted, a rate the driver rejects still leaves an open port.
    (void)port.setup_queues(h, kQueueSize, kQueueSize);
    (void)port.purge(h, kPurgeAll);
    (void)port.set_event_mask(h, kEventMask);
    (void)port.set_timeouts(h, kSerialTimeouts);
    // Read the state again (the first read stays if this one fails).
    (void)port.get_state(h, dcb);
    apply_line_settings(dcb, baud);
    // Drop RTS and DTR; applying the state raises them again, so the
    // sensor sees both lines pulse before the first request.
    (void)port.escape(h, kClrRts);
    (void)port.escape(h, kClrDtr);
    (void)port.set_state(h, dcb);

    *handle = h;
    return 1;
}

std::int32_t close_port(Port& port, Handle handle) noexcept {
    if (handle == nullptr || is_invalid(handle)) return 0;
    (void)port.close(handle);
    return 1;
}

}  // namespace nemlo::serial
