// The two families of operations that reach a sensor, serial and USB, as one
// table each. They are the library's own operations (the code behind the
// exported functions), called with a port the tool wraps in a TracePort, so
// the bytes, their order and their timing are exactly the library's. The
// tool picks a table once, from the options, and every command goes through
// it, so no command knows which family it uses.
#pragma once

#include "frame/operation_list.h"
#include "serial/operations.h"
#include "usb/operations.h"

namespace nemlo::cli {

// One member per row of the operation list. Both families share one
// signature per operation, so the serial declarations give the types.
//
// The serial family stores the count received in custom_cmd's *reply_length;
// the USB family leaves it alone and fails on a short reply. Callers preset it
// to the length they ask for, which then reads right after either.
struct Family {
#define NEMLO_CLI_FAMILY_MEMBER(name, Export, parameters, arguments) decltype(&serial::name) name;
    NEMLO_OPERATIONS(NEMLO_CLI_FAMILY_MEMBER)
#undef NEMLO_CLI_FAMILY_MEMBER
    bool usb;
};

extern const Family kSerialFamily;
extern const Family kUsbFamily;

}  // namespace nemlo::cli
