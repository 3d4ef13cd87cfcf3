// The two families of library functions that reach a sensor, serial and
// USB, as one table each. The tool picks a table once, from the options, and
// every command goes through it, so no command knows which family it uses.
#pragma once

#include "Nemlo.h"

namespace nemlo::cli {

struct Family {
    // Both families share one signature per operation, so the serial
    // declarations give the types.
    decltype(&Nemlo_OpenPort) open_port;
    decltype(&Nemlo_ClosePort) close_port;
    decltype(&Nemlo_HelloCmd) hello;
    decltype(&Nemlo_Measure) measure;
    decltype(&Nemlo_LockResult) lock_result;
    decltype(&Nemlo_StartStream) start_stream;
    decltype(&Nemlo_StopStream) stop_stream;
    decltype(&Nemlo_GetStreamMeasure) get_stream_measure;
    decltype(&Nemlo_ReadParameter) read_parameter;
    decltype(&Nemlo_WriteParameter) write_parameter;
    decltype(&Nemlo_ReadCustomParameter) read_custom_parameter;
    decltype(&Nemlo_WriteCustomParameter) write_custom_parameter;
    decltype(&Nemlo_FlushToFlash) flush_to_flash;
    decltype(&Nemlo_RestoreFromFlash) restore_from_flash;
    // The serial family stores the count received in *reply_length; the USB
    // family leaves it alone and fails on a short reply. Callers preset it to
    // the length they ask for, which then reads right after either.
    decltype(&Nemlo_CustomCmd) custom_cmd;
};

extern const Family kSerialFamily;
extern const Family kUsbFamily;

}  // namespace nemlo::cli
