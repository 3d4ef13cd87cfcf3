// The two families of exported functions as one table each, so a test body
// written once runs against serial ports and USB bridges alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Nemlo.h"

namespace nemlo::test {

struct Family {
    const char* name;
    std::int32_t (*open)(const char*, std::uint32_t, DeviceHandle*);
    std::int32_t (*close)(DeviceHandle);
    std::int32_t (*hello)(DeviceHandle, std::int32_t, HelloRecord*);
    std::int32_t (*measure)(DeviceHandle, std::int32_t, std::uint16_t*);
    std::int32_t (*lock_result)(DeviceHandle, std::int32_t);
    std::int32_t (*start_stream)(DeviceHandle, std::int32_t);
    std::int32_t (*stop_stream)(DeviceHandle, std::int32_t);
    std::int32_t (*get_stream_measure)(DeviceHandle, std::uint16_t*);
    std::int32_t (*read_parameter)(DeviceHandle, std::int32_t, std::int32_t, std::int32_t*);
    std::int32_t (*write_parameter)(DeviceHandle, std::int32_t, std::int32_t, std::int32_t);
    std::int32_t (*read_custom_parameter)(DeviceHandle, std::int32_t, std::int32_t, std::int32_t, std::uint8_t*);
    std::int32_t (*write_custom_parameter)(DeviceHandle, std::int32_t, std::int32_t, std::int32_t, const std::uint8_t*);
    std::int32_t (*flush_to_flash)(DeviceHandle, std::int32_t);
    std::int32_t (*restore_from_flash)(DeviceHandle, std::int32_t);
    std::int32_t (*custom_cmd)(DeviceHandle, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*);
};

inline constexpr Family kSerialFamily{
    .name = "serial",
    .open = &Nemlo_OpenPort,
    .close = &Nemlo_ClosePort,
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

inline constexpr Family kUsbFamily{
    .name = "usb",
    .open = &Nemlo_FTDI_OpenPort,
    .close = &Nemlo_FTDI_ClosePort,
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

// What the sensor sends for hello: d0..d7 as nibble bytes, low nibble first.
inline std::array<std::uint8_t, 16> hello_reply_bytes(const std::array<std::uint8_t, 8>& d) {
    std::array<std::uint8_t, 16> r{};
    for (std::size_t k = 0; k < d.size(); ++k) {
        r[2 * k] = static_cast<std::uint8_t>(0x80u | (d[k] & 0x0Fu));
        r[2 * k + 1] = static_cast<std::uint8_t>(0x80u | (d[k] >> 4));
    }
    return r;
}

// The record the library fills from those eight bytes.
inline bool same_record(const HelloRecord& r, const std::array<std::uint8_t, 8>& d) {
    return r.byte0 == d[0] && r.byte1 == d[1] && r.word0 == (d[2] | d[3] << 8) && r.word1 == (d[4] | d[5] << 8) &&
           r.word2 == (d[6] | d[7] << 8);
}

}  // namespace nemlo::test
