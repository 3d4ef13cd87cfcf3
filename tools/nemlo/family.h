// The two families of operations that reach a sensor, serial and USB, as one
// table each. They are the library's own operations (the code behind the
// exported functions), called with a port the tool wraps in a TracePort, so
// the bytes, their order and their timing are exactly the library's. The
// tool picks a table once, from the options, and every command goes through
// it, so no command knows which family it uses.
#pragma once

#include "serial/operations.h"
#include "usb/operations.h"

namespace nemlo::cli {

struct Family {
    // Both families share one signature per operation, so the serial
    // declarations give the types.
    decltype(&serial::open_port) open_port;
    decltype(&serial::close_port) close_port;
    decltype(&serial::hello) hello;
    decltype(&serial::measure) measure;
    decltype(&serial::lock_result) lock_result;
    decltype(&serial::start_stream) start_stream;
    decltype(&serial::stop_stream) stop_stream;
    decltype(&serial::get_stream_measure) get_stream_measure;
    decltype(&serial::read_parameter) read_parameter;
    decltype(&serial::write_parameter) write_parameter;
    decltype(&serial::read_custom_parameter) read_custom_parameter;
    decltype(&serial::write_custom_parameter) write_custom_parameter;
    decltype(&serial::flush_to_flash) flush_to_flash;
    decltype(&serial::restore_from_flash) restore_from_flash;
    // The serial family stores the count received in *reply_length; the USB
    // family leaves it alone and fails on a short reply. Callers preset it to
    // the length they ask for, which then reads right after either.
    decltype(&serial::custom_cmd) custom_cmd;
    bool usb;
};

extern const Family kSerialFamily;
extern const Family kUsbFamily;

}  // namespace nemlo::cli
