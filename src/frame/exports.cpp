// The exported functions: each hands its arguments to the operation with the
// platform's port. No exception can cross this boundary: everything behind it
// is noexcept.
#include "Nemlo.h"
#include "ext/last_failure.h"
#include "frame/operation_list.h"
#include "port/port.h"
#include "port/usb_backend.h"
#include "serial/operations.h"
#include "usb/operations.h"

using nemlo::serial_port;

namespace {

// The operation checks its arguments first; the backend is looked up (the
// vendor's library loaded) only when the operation first calls its port.
// The USB family fails every call where it has no backend at all (no
// vendor's library, and no kernel driver to fall back on).
template <class Operation>
int32_t through_usb(Operation operation) noexcept {
    nemlo::UsbPortOnDemand port;
    const int32_t result = operation(port);
    if (!port.missing()) return result;
    nemlo::note_failure(nemlo::FailureStage::open, 0, 0, nemlo::FailureReason::no_usb_driver);
    return 0;
}

// Every export starts the thread's failure record afresh and leaves it clear
// when it succeeds. A call that fails without a step to blame was refused
// by its argument checks.
template <class Operation>
int32_t recorded(Operation operation) noexcept {
    nemlo::clear_failure();
    const int32_t result = operation();
    if (result != 0) {
        nemlo::clear_failure();
    } else if (!nemlo::failure_noted()) {
        nemlo::note_failure(nemlo::FailureStage::argument, 0, 0);
    }
    return result;
}

}  // namespace

// Each row of the operation list gives two exports: Nemlo_ with the
// platform's serial port, Nemlo_FTDI_ with the USB backend.
#define NEMLO_EXPORT_OPERATION(name, Export, parameters, arguments)                                      \
  NEMLO_API int32_t NEMLO_CALL Nemlo_##Export parameters {                                               \
    return recorded([&] { return nemlo::serial::name(serial_port(), NEMLO_UNWRAP arguments); });         \
  }                                                                                                      \
  NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_##Export parameters {                                          \
    return recorded([&] {                                                                                \
  return through_usb([&](nemlo::Port& port) { return nemlo::usb::name(port, NEMLO_UNWRAP arguments); }); \
    });                                                                                                  \
  }

extern "C" {

NEMLO_OPERATIONS(NEMLO_EXPORT_OPERATION)

}  // extern "C"
