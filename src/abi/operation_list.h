// The sensor's operations, each named once. Both families (a serial port of
// the host, an FTDI bridge on USB) offer every operation with one signature,
// so one row gives the serial function, its USB twin and both exports:
//
//   X(name, Export, parameters, arguments)
//
//   name        the operation in nemlo::serial and nemlo::usb, which take the
//               port first and then the parameters
//   Export      the exported name after Nemlo_ (serial) and Nemlo_FTDI_ (USB)
//   parameters  the exported function's parameters, in parentheses
//   arguments   the same names, in parentheses, to pass them on
//
// The exports, the operations' declarations and every table that reaches
// each operation (the command line's families, the fuzzer's, the stress
// test's) expand this list, so a new row reaches all of them at once; the
// order of the rows is the fuzzer's operation index (its seeds start with it).
// Nemlo.h keeps the documented prototypes: a row that disagrees with its
// prototype does not compile.
//
// Only the C header's types appear here, so code on either side of the ABI
// can expand the list.
#pragma once

#include "Nemlo.h"

// clang-format off
#define NEMLO_OPERATIONS(X)                                                                                  \
    X(open_port, OpenPort, (const char* name, uint32_t baud, DeviceHandle* handle), (name, baud, handle))    \
    X(close_port, ClosePort, (DeviceHandle handle), (handle))                                                \
    X(hello, HelloCmd, (DeviceHandle handle, int32_t address, HelloRecord* record), (handle, address, record)) \
    X(measure, Measure, (DeviceHandle handle, int32_t address, uint16_t* value), (handle, address, value))   \
    X(lock_result, LockResult, (DeviceHandle handle, int32_t address), (handle, address))                    \
    X(start_stream, StartStream, (DeviceHandle handle, int32_t address), (handle, address))                  \
    X(stop_stream, StopStream, (DeviceHandle handle, int32_t address), (handle, address))                    \
    X(get_stream_measure, GetStreamMeasure, (DeviceHandle handle, uint16_t* value), (handle, value))         \
    X(read_parameter, ReadParameter, (DeviceHandle handle, int32_t address, int32_t code, int32_t* value),   \
      (handle, address, code, value))                                                                        \
    X(write_parameter, WriteParameter, (DeviceHandle handle, int32_t address, int32_t code, int32_t value),  \
      (handle, address, code, value))                                                                        \
    X(read_custom_parameter, ReadCustomParameter,                                                            \
      (DeviceHandle handle, int32_t address, int32_t first, int32_t count, uint8_t* data),                   \
      (handle, address, first, count, data))                                                                 \
    X(write_custom_parameter, WriteCustomParameter,                                                          \
      (DeviceHandle handle, int32_t address, int32_t first, int32_t count, const uint8_t* data),             \
      (handle, address, first, count, data))                                                                 \
    X(flush_to_flash, FlushToFlash, (DeviceHandle handle, int32_t address), (handle, address))               \
    X(restore_from_flash, RestoreFromFlash, (DeviceHandle handle, int32_t address), (handle, address))       \
    X(custom_cmd, CustomCmd,                                                                                 \
      (DeviceHandle handle, const uint8_t* request, uint32_t request_length, uint8_t* reply,                 \
       uint32_t* reply_length),                                                                              \
      (handle, request, request_length, reply, reply_length))
// clang-format on

// A parenthesised list without its parentheses: NEMLO_UNWRAP (a, b) is a, b.
#define NEMLO_UNWRAP(...) __VA_ARGS__

// How many operations each family has: a term of the sum per row.
// NOLINTNEXTLINE(bugprone-macro-parentheses): parenthesised, it would be no sum
#define NEMLO_COUNT_OPERATION_(name, Export, parameters, arguments) +1
#define NEMLO_OPERATION_COUNT (0 NEMLO_OPERATIONS(NEMLO_COUNT_OPERATION_))

// One family's operation of a row, declared over the port interface (where
// Port is known): NEMLO_OPERATIONS(NEMLO_DECLARE_OPERATION) in the family's
// namespace declares them all.
#define NEMLO_DECLARE_OPERATION(name, Export, parameters, arguments) \
  std::int32_t name(Port& port, NEMLO_UNWRAP parameters) noexcept;
