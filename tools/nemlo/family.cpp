#include "family.h"

namespace nemlo::cli {

const Family kSerialFamily{
    .open_port = &Nemlo_OpenPort,
    .close_port = &Nemlo_ClosePort,
    .hello = &Nemlo_HelloCmd,
    .measure = &Nemlo_Measure,
    .lock_result = &Nemlo_LockResult,
    .start_stream = &Nemlo_StartStream,
    .stop_stream = &Nemlo_StopStream,
    .get_stream_measure = &Nemlo_GetStreamMeasure,
    .read_parameter = &Nemlo_ReadParameter,
    .write_parameter = &Nemlo_WriteParameter,
    .read_custom_parameter = &Nemlo_ReadCustomParameter,
    .write_custom_parameter = &Nemlo_WriteCustomParameter,
    .flush_to_flash = &Nemlo_FlushToFlash,
    .restore_from_flash = &Nemlo_RestoreFromFlash,
    .custom_cmd = &Nemlo_CustomCmd,
};

const Family kUsbFamily{
    .open_port = &Nemlo_FTDI_OpenPort,
    .close_port = &Nemlo_FTDI_ClosePort,
    .hello = &Nemlo_FTDI_HelloCmd,
    .measure = &Nemlo_FTDI_Measure,
    .lock_result = &Nemlo_FTDI_LockResult,
    .start_stream = &Nemlo_FTDI_StartStream,
    .stop_stream = &Nemlo_FTDI_StopStream,
    .get_stream_measure = &Nemlo_FTDI_GetStreamMeasure,
    .read_parameter = &Nemlo_FTDI_ReadParameter,
    .write_parameter = &Nemlo_FTDI_WriteParameter,
    .read_custom_parameter = &Nemlo_FTDI_ReadCustomParameter,
    .write_custom_parameter = &Nemlo_FTDI_WriteCustomParameter,
    .flush_to_flash = &Nemlo_FTDI_FlushToFlash,
    .restore_from_flash = &Nemlo_FTDI_RestoreFromFlash,
    .custom_cmd = &Nemlo_FTDI_CustomCmd,
};

}  // namespace nemlo::cli
