// The extension interface's exports (NemloExt.h): what the library knows
// beyond one exchange. Nothing here changes the 30 functions; the lock and
// the failure record are the same ones they use. No exception crosses this
// boundary: the listing, which builds strings, catches its own.
#include <cstdio>
#include <cstring>
#include <exception>

#include "NemloExt.h"
#include "ext/last_failure.h"
#include "ext/port_list.h"
#include "frame/port_lock.h"
#include "link/quiet_line.h"
#include "port/port.h"
#include "port/usb_backend.h"
#include "serial/serial_link.h"
#include "usb/usb_link.h"

namespace {

using nemlo::Failure;
using nemlo::FailureStage;

void copy_text(char* destination, std::size_t size, const std::string& text) noexcept {
    std::snprintf(destination, size, "%s", text.c_str());
}

int32_t refuse() noexcept {
    nemlo::note_failure(FailureStage::argument, 0, 0);
    return 0;
}

// The quiet-line check over either family's port, with that family's own
// time-outs set again afterwards.
int32_t wait_quiet(nemlo::Port& port, DeviceHandle handle, uint32_t quiet_ms, uint32_t limit_ms, uint32_t* dropped,
                   const nemlo::CommTimeouts& restore) noexcept {
    nemlo::PortLock lock;
    const uint32_t window = quiet_ms != 0 ? quiet_ms : nemlo::quiet_window_ms(port, handle);
    const nemlo::QuietLine line = nemlo::wait_quiet(port, handle, window, limit_ms, restore);
    if (dropped != nullptr) *dropped = line.dropped;
    return line.line_ok && line.quiet ? 1 : 0;
}

}  // namespace

extern "C" {

NEMLO_API int32_t NEMLO_CALL NemloExt_Version(void) {
    nemlo::clear_failure();
    return NEMLOEXT_VERSION;
}

NEMLO_API int32_t NEMLO_CALL NemloExt_LastError(NemloExtError* error) {
    if (error == nullptr) return 0;
    const Failure& f = nemlo::thread_failure();
    *error = NemloExtError{static_cast<int32_t>(f.stage), f.system_error, f.expected, f.received,
                           static_cast<int32_t>(f.reason)};
    return f.stage == FailureStage::none ? 0 : 1;
}

NEMLO_API int32_t NEMLO_CALL NemloExt_DescribeError(const NemloExtError* error, char* text, uint32_t size) {
    if (text == nullptr || size == 0) return 0;
    Failure f = nemlo::thread_failure();
    if (error != nullptr) {
        f = Failure{static_cast<FailureStage>(error->stage), error->system_error, error->expected, error->received,
                    static_cast<nemlo::FailureReason>(error->reason)};
    }
    return nemlo::describe_failure(f, text, size) != 0 ? 1 : 0;
}

NEMLO_API int32_t NEMLO_CALL NemloExt_ListPorts(NemloExtPort* ports, uint32_t capacity, uint32_t* count) {
    nemlo::clear_failure();
    if (count == nullptr || (ports == nullptr && capacity != 0)) return refuse();
    try {
        const std::vector<nemlo::ListedPort> found = nemlo::list_ports({}, nemlo::usb_queries().bridges());
        *count = static_cast<uint32_t>(found.size());
        for (uint32_t i = 0; i < capacity && i < found.size(); ++i) {
            NemloExtPort& entry = ports[i];
            entry.kind = static_cast<int32_t>(found[i].kind);
            copy_text(entry.name, sizeof entry.name, found[i].name);
            copy_text(entry.detail, sizeof entry.detail, found[i].detail);
        }
        return 1;
    } catch (const std::exception&) {
        nemlo::note_failure(FailureStage::open, 0, 0);
        return 0;
    }
}

NEMLO_API int32_t NEMLO_CALL NemloExt_UsbProvider(char* name, uint32_t size) {
    nemlo::clear_failure();
    if (name == nullptr || size == 0) return refuse();
    std::snprintf(name, size, "%s", nemlo::provider_name(nemlo::usb_provider()));
    return 1;
}

NEMLO_API int32_t NEMLO_CALL NemloExt_WaitQuiet(DeviceHandle handle, uint32_t quiet_ms, uint32_t limit_ms,
                                                uint32_t* dropped) {
    nemlo::clear_failure();
    if (dropped != nullptr) *dropped = 0;
    if (nemlo::is_invalid(handle)) return refuse();
    return wait_quiet(nemlo::serial_port(), handle, quiet_ms, limit_ms, dropped, nemlo::kSerialTimeouts);
}

NEMLO_API int32_t NEMLO_CALL NemloExt_FTDI_WaitQuiet(DeviceHandle handle, uint32_t quiet_ms, uint32_t limit_ms,
                                                     uint32_t* dropped) {
    nemlo::clear_failure();
    if (dropped != nullptr) *dropped = 0;
    if (nemlo::is_invalid(handle) || handle == nullptr) return refuse();
    nemlo::Port* port = nemlo::usb_port();
    if (port == nullptr) {
        nemlo::note_failure(FailureStage::open, 0, 0, nemlo::FailureReason::no_usb_driver);
        return 0;
    }
    return wait_quiet(*port, handle, quiet_ms, limit_ms, dropped, nemlo::kUsbTimeouts);
}

}  // extern "C"
