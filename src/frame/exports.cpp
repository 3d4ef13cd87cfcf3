// The exported functions: each hands its arguments to the operation with the
// platform's port. No exception can cross this boundary: everything behind it
// is noexcept.
#include "Nemlo.h"
#include "port/d2xx/usb_port_on_demand.h"
#include "port/port.h"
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
    return port.missing() ? 0 : result;
}

}  // namespace

extern "C" {

NEMLO_API int32_t NEMLO_CALL Nemlo_OpenPort(const char* name, uint32_t baud, DeviceHandle* handle) {
    return nemlo::serial::open_port(serial_port(), name, baud, handle);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_ClosePort(DeviceHandle handle) {
    return nemlo::serial::close_port(serial_port(), handle);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_HelloCmd(DeviceHandle handle, int32_t address, HelloRecord* record) {
    return nemlo::serial::hello(serial_port(), handle, address, record);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_Measure(DeviceHandle handle, int32_t address, uint16_t* value) {
    return nemlo::serial::measure(serial_port(), handle, address, value);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_LockResult(DeviceHandle handle, int32_t address) {
    return nemlo::serial::lock_result(serial_port(), handle, address);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_StartStream(DeviceHandle handle, int32_t address) {
    return nemlo::serial::start_stream(serial_port(), handle, address);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_StopStream(DeviceHandle handle, int32_t address) {
    return nemlo::serial::stop_stream(serial_port(), handle, address);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_GetStreamMeasure(DeviceHandle handle, uint16_t* value) {
    return nemlo::serial::get_stream_measure(serial_port(), handle, value);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_ReadParameter(DeviceHandle handle, int32_t address, int32_t code, int32_t* value) {
    return nemlo::serial::read_parameter(serial_port(), handle, address, code, value);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_WriteParameter(DeviceHandle handle, int32_t address, int32_t code, int32_t value) {
    return nemlo::serial::write_parameter(serial_port(), handle, address, code, value);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_ReadCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                       int32_t count, uint8_t* data) {
    return nemlo::serial::read_custom_parameter(serial_port(), handle, address, first, count, data);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_WriteCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                        int32_t count, const uint8_t* data) {
    return nemlo::serial::write_custom_parameter(serial_port(), handle, address, first, count, data);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FlushToFlash(DeviceHandle handle, int32_t address) {
    return nemlo::serial::flush_to_flash(serial_port(), handle, address);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_RestoreFromFlash(DeviceHandle handle, int32_t address) {
    return nemlo::serial::restore_from_flash(serial_port(), handle, address);
}
NEMLO_API int32_t NEMLO_CALL Nemlo_CustomCmd(DeviceHandle handle, const uint8_t* request, uint32_t request_length,
                                             uint8_t* reply, uint32_t* reply_length) {
    return nemlo::serial::custom_cmd(serial_port(), handle, request, request_length, reply, reply_length);
}

NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_OpenPort(const char* description, uint32_t baud, DeviceHandle* handle) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::open_port(port, description, baud, handle); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_ClosePort(DeviceHandle handle) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::close_port(port, handle); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_HelloCmd(DeviceHandle handle, int32_t address, HelloRecord* record) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::hello(port, handle, address, record); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_Measure(DeviceHandle handle, int32_t address, uint16_t* value) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::measure(port, handle, address, value); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_LockResult(DeviceHandle handle, int32_t address) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::lock_result(port, handle, address); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_StartStream(DeviceHandle handle, int32_t address) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::start_stream(port, handle, address); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_StopStream(DeviceHandle handle, int32_t address) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::stop_stream(port, handle, address); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_GetStreamMeasure(DeviceHandle handle, uint16_t* value) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::get_stream_measure(port, handle, value); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_ReadParameter(DeviceHandle handle, int32_t address, int32_t code,
                                                      int32_t* value) {
    return through_usb(
        [&](nemlo::Port& port) { return nemlo::usb::read_parameter(port, handle, address, code, value); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_WriteParameter(DeviceHandle handle, int32_t address, int32_t code,
                                                       int32_t value) {
    return through_usb(
        [&](nemlo::Port& port) { return nemlo::usb::write_parameter(port, handle, address, code, value); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_ReadCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                            int32_t count, uint8_t* data) {
    return through_usb([&](nemlo::Port& port) {
        return nemlo::usb::read_custom_parameter(port, handle, address, first, count, data);
    });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_WriteCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                             int32_t count, const uint8_t* data) {
    return through_usb([&](nemlo::Port& port) {
        return nemlo::usb::write_custom_parameter(port, handle, address, first, count, data);
    });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_FlushToFlash(DeviceHandle handle, int32_t address) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::flush_to_flash(port, handle, address); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_RestoreFromFlash(DeviceHandle handle, int32_t address) {
    return through_usb([&](nemlo::Port& port) { return nemlo::usb::restore_from_flash(port, handle, address); });
}
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_CustomCmd(DeviceHandle handle, const uint8_t* request, uint32_t request_length,
                                                  uint8_t* reply, uint32_t* reply_length) {
    return through_usb([&](nemlo::Port& port) {
        return nemlo::usb::custom_cmd(port, handle, request, request_length, reply, reply_length);
    });
}

}  // extern "C"
