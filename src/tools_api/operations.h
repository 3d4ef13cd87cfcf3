// The library's operations over any Port, for the project's own tools; not
// part of the library's ABI (see tools_api/README.md).
//
// These are the functions behind the exports, called with a port the tool
// chooses (usually a TracePort around a backend), so the bytes, their order
// and their timing are exactly the library's. A tool picks a family once
// and every command goes through it, so no command knows which one it uses.
#pragma once

#include "abi/operation_list.h"
#include "port/port.h"
#include "protocol/sensor_codec.h"
#include "serial/operations.h"
#include "usb/operations.h"
#include "usb/usb_link.h"

namespace nemlo::tools {

// One member per row of the operation list. Both families share one
// signature per operation, so the serial declarations give the types.
//
// The serial family stores the count received in custom_cmd's *reply_length;
// the USB family leaves it alone and fails on a short reply. Callers preset it
// to the length they ask for, which then reads right after either.
struct Family {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a member's name, not a value
#define NEMLO_TOOLS_FAMILY_MEMBER(name, Export, parameters, arguments) decltype(&serial::name) name;
    NEMLO_OPERATIONS(NEMLO_TOOLS_FAMILY_MEMBER)
#undef NEMLO_TOOLS_FAMILY_MEMBER
    bool usb;
};

extern const Family kSerialFamily;
extern const Family kUsbFamily;

// The time-outs the USB family sets on every bridge it opens.
inline constexpr CommTimeouts kUsbReadTimeouts = kUsbTimeouts;

// The platform's serial backend (kernel32 on Windows, termios elsewhere).
inline Port& serial_backend() noexcept { return serial_port(); }

}  // namespace nemlo::tools
