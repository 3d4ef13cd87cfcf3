/*
 * Nemlo: driver library for the Nemlo family of measuring sensors.
 *
 * Two families of functions reach a sensor:
 *   Nemlo_*       over a serial port of the host;
 *   Nemlo_FTDI_*  through an FTDI USB-to-serial bridge, by the bridge's description.
 *
 * Every function performs one complete exchange with one sensor and returns
 * 1 on success or 0 on failure; nothing else is reported, logged or stored.
 * Arguments are checked before the library-wide lock is taken: a refused
 * argument returns 0 at once and touches nothing. Exchanges on every handle of
 * both families are serialised by one process-wide lock, so two threads on two
 * sensors take turns.
 *
 * Addresses: only the low 8 bits reach the wire. Hello, measure and the
 * parameter commands send them as they are; flash, lock result and the stream
 * commands send the low 7 bits.
 *
 * Handles: the all-ones value (NEMLO_INVALID_HANDLE) never names a connection.
 * Serial operations pass handle 0 on to the port (where it then fails); USB
 * operations refuse it, except Nemlo_FTDI_CustomCmd.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef NEMLO_H
#define NEMLO_H

#include <stdint.h>

/* Calling convention and export decoration, defined once. On 32-bit Windows
 * the functions are __stdcall and exported under their plain names. */
#if defined(_WIN32)
#  if defined(_M_IX86) || defined(__i386__)
#    define NEMLO_CALL __stdcall
#  else
#    define NEMLO_CALL
#  endif
#  if defined(NEMLO_BUILDING)
#    define NEMLO_API __declspec(dllexport)
#  else
#    define NEMLO_API __declspec(dllimport)
#  endif
#else
#  define NEMLO_CALL
#  if defined(NEMLO_BUILDING)
#    define NEMLO_API __attribute__((visibility("default")))
#  else
#    define NEMLO_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open connection: the operating system's port handle (serial family) or
 * the D2XX library's device handle (USB family; through the kernel's driver
 * on Linux, the /dev/ttyUSBn descriptor plus one). Pointer-sized and opaque. */
typedef void* DeviceHandle;

/* The value that never names a connection. */
#ifdef __cplusplus
#  define NEMLO_INVALID_HANDLE (reinterpret_cast<DeviceHandle>(~static_cast<uintptr_t>(0)))
#else
#  define NEMLO_INVALID_HANDLE ((DeviceHandle)(~(uintptr_t)0))
#endif

/* The sensor's answer to hello: eight decoded bytes d0..d7. With the 16-bit
 * fields stored little-endian, the record's bytes are exactly d0..d7. */
typedef struct HelloRecord {
    uint8_t byte0;  /* d0 */
    uint8_t byte1;  /* d1 */
    uint16_t word0; /* d2 | d3 << 8 */
    uint16_t word1; /* d4 | d5 << 8 */
    uint16_t word2; /* d6 | d7 << 8 */
} HelloRecord;

/* ParameterCode: bits 0-7 the first parameter index, bits 8-15 the byte count,
 * bits 16-31 ignored. The ParameterCode wrappers (Nemlo_ReadParameter,
 * Nemlo_WriteParameter and their USB twins) move at most 4 bytes: a code
 * whose count is 0 or above 4 is refused with 0 by both families, before
 * any byte is read or written. */
/* Casts in the macros: C++ casts when compiled as C++, so that programs
 * built with -Wold-style-cast take the header as it is. */
#ifdef __cplusplus
#  define NEMLO_CAST_(type, value) (static_cast<type>(value))
#else
#  define NEMLO_CAST_(type, value) ((type)(value))
#endif
#define NEMLO_PARAMETER_CODE(first, count) \
  NEMLO_CAST_(int32_t, ((NEMLO_CAST_(uint32_t, count) & 0xFFu) << 8) | (NEMLO_CAST_(uint32_t, first) & 0xFFu))
#define NEMLO_PARAMETER_CODE_FIRST(code) (NEMLO_CAST_(uint32_t, code) & 0xFFu)
#define NEMLO_PARAMETER_CODE_COUNT(code) ((NEMLO_CAST_(uint32_t, code) >> 8) & 0xFFu)

/* ---- Serial family ------------------------------------------------------ */

/* Opens the serial port `name` exactly as given, exclusively, at `baud` with
 * 8 data bits, even parity, one stop bit, no flow control, DTR and RTS on.
 * Stores the handle in *handle and returns 1; returns 0 and stores nothing
 * when handle is NULL, name is NULL, or the port cannot be opened or read. */
NEMLO_API int32_t NEMLO_CALL Nemlo_OpenPort(const char* name, uint32_t baud, DeviceHandle* handle);

/* Closes a port. Returns 0 for the all-ones handle and for 0, otherwise 1. */
NEMLO_API int32_t NEMLO_CALL Nemlo_ClosePort(DeviceHandle handle);

/* Sends hello (address, 0x81), reads 16 bytes and fills *record.
 * On failure *record is untouched. */
NEMLO_API int32_t NEMLO_CALL Nemlo_HelloCmd(DeviceHandle handle, int32_t address, HelloRecord* record);

/* Sends measure (address, 0x86), waits 10 ms, reads 4 bytes into *value.
 * On failure *value is untouched. */
NEMLO_API int32_t NEMLO_CALL Nemlo_Measure(DeviceHandle handle, int32_t address, uint16_t* value);

/* Sends lock result (address & 0x7F, 0x85); nothing is read back. */
NEMLO_API int32_t NEMLO_CALL Nemlo_LockResult(DeviceHandle handle, int32_t address);

/* Sends start stream (address & 0x7F, 0x87) in one write; nothing is read back. */
NEMLO_API int32_t NEMLO_CALL Nemlo_StartStream(DeviceHandle handle, int32_t address);

/* Sends stop stream (address & 0x7F, 0x88) in one write; nothing is read back. */
NEMLO_API int32_t NEMLO_CALL Nemlo_StopStream(DeviceHandle handle, int32_t address);

/* Sends nothing: reads the next 4-byte stream result into *value, including
 * bytes already waiting. On failure *value is untouched. */
NEMLO_API int32_t NEMLO_CALL Nemlo_GetStreamMeasure(DeviceHandle handle, uint16_t* value);

/* Reads the 1 to 4 parameter bytes named by `code` into *value, first byte in
 * bits 0-7. Clears *value to 0 first, so it reads 0 after any failure past
 * the pointer check (including a refused count). */
NEMLO_API int32_t NEMLO_CALL Nemlo_ReadParameter(DeviceHandle handle, int32_t address, int32_t code, int32_t* value);

/* Writes the 1 to 4 low bytes of `value` (little-endian) to the parameters
 * named by `code`, last byte first. */
NEMLO_API int32_t NEMLO_CALL Nemlo_WriteParameter(DeviceHandle handle, int32_t address, int32_t code, int32_t value);

/* Reads count & 0xFF (1-255) parameter bytes from index first & 0xFF on, one
 * exchange (address, 0x82, index nibbles) per byte, into data[0..n-1].
 * On failure data is untouched. */
NEMLO_API int32_t NEMLO_CALL Nemlo_ReadCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                       int32_t count, uint8_t* data);

/* Writes count & 0xFF (1-255) parameter bytes, one frame (address, 0x83,
 * index nibbles, value nibbles) per byte, last byte first. A failure part way
 * leaves the upper part of the run written. */
NEMLO_API int32_t NEMLO_CALL Nemlo_WriteCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                        int32_t count, const uint8_t* data);

/* Asks the sensor to save its parameters to flash (address & 0x7F, 0x84,
 * 0x8A, 0x8A); succeeds only if the acknowledgement decodes to 0xAA. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FlushToFlash(DeviceHandle handle, int32_t address);

/* Asks the sensor to restore its parameters from flash (address & 0x7F, 0x84,
 * 0x89, 0x86); succeeds only if the acknowledgement decodes to 0x69. */
NEMLO_API int32_t NEMLO_CALL Nemlo_RestoreFromFlash(DeviceHandle handle, int32_t address);

/* Sends `request` unchanged (after a purge that keeps buffered bytes), waits
 * 10 ms, and when both reply and reply_length are given reads up to
 * *reply_length bytes straight into reply and stores the count received
 * (possibly fewer, possibly 0). A failed read returns 0 with *reply_length
 * unchanged; reply may then hold what arrived. */
NEMLO_API int32_t NEMLO_CALL Nemlo_CustomCmd(DeviceHandle handle, const uint8_t* request, uint32_t request_length,
                                             uint8_t* reply, uint32_t* reply_length);

/* ---- USB family ---------------------------------------------------------
 * The same operations through an FTDI USB-to-serial bridge, driven by the
 * vendor's D2XX library, which is loaded on first use (ftd2xx.dll from the
 * application's and the system's folders, libftd2xx.so, libftd2xx.dylib).
 * Without it, on Windows and macOS every Nemlo_FTDI_* call returns 0; the
 * serial family is unaffected. On Linux the bridge is then driven through
 * the kernel's own driver (ftdi_sio, or any USB serial driver): the
 * description is the device's USB product string in sysfs, compared
 * exactly, and of several bridges with one description the lowest-numbered
 * /dev/ttyUSBn is opened. Which of the two is used is decided once per
 * process, at the first USB call: the vendor's library whenever it loads
 * with all the functions used, otherwise the kernel's driver.
 * Each function takes the same arguments as its serial twin.
 * Differences: handle 0 is refused (except by Nemlo_FTDI_CustomCmd), every
 * request frame is preceded by a purge that keeps buffered bytes, request
 * bytes are not paced, every read is preceded by 1 ms, and read time-outs
 * are 100 ms between bytes and 100 ms per byte plus 800 ms in all. */

/* Opens the bridge whose description equals `description` at `baud`, 8 data
 * bits, even parity, one stop bit, DTR and RTS off, no flow control. Every
 * configuration step is checked; a failing one closes the bridge again.
 * Returns 0 and stores nothing on any failure. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_OpenPort(const char* description, uint32_t baud, DeviceHandle* handle);

/* Closes a bridge. Returns 0 for the all-ones handle and for 0, otherwise 1. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_ClosePort(DeviceHandle handle);

/* Hello; when the 16-byte reply is short, the exchange is repeated once.
 * On failure *record is untouched. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_HelloCmd(DeviceHandle handle, int32_t address, HelloRecord* record);

/* Measure; when the 4-byte reply is short, the exchange is repeated once.
 * On failure *value is untouched. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_Measure(DeviceHandle handle, int32_t address, uint16_t* value);

/* Sends lock result; 1 when the request went out. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_LockResult(DeviceHandle handle, int32_t address);

/* Sends start stream; 1 when the request went out. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_StartStream(DeviceHandle handle, int32_t address);

/* Sends stop stream; 1 when the request went out. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_StopStream(DeviceHandle handle, int32_t address);

/* Reads the next 4-byte stream result into *value; untouched on failure. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_GetStreamMeasure(DeviceHandle handle, uint16_t* value);

/* As Nemlo_ReadParameter: clears *value first, counts 1 to 4 only. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_ReadParameter(DeviceHandle handle, int32_t address, int32_t code,
                                                      int32_t* value);

/* As Nemlo_WriteParameter: counts 1 to 4 only. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_WriteParameter(DeviceHandle handle, int32_t address, int32_t code,
                                                       int32_t value);

/* As Nemlo_ReadCustomParameter; data untouched on failure. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_ReadCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                            int32_t count, uint8_t* data);

/* As Nemlo_WriteCustomParameter, last byte first. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_WriteCustomParameter(DeviceHandle handle, int32_t address, int32_t first,
                                                             int32_t count, const uint8_t* data);

/* Flash save; succeeds only if the acknowledgement decodes to 0xAA. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_FlushToFlash(DeviceHandle handle, int32_t address);

/* Flash restore; succeeds only if the acknowledgement decodes to 0x69. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_RestoreFromFlash(DeviceHandle handle, int32_t address);

/* Sends `request` unchanged, waits 10 ms, and when both reply and
 * reply_length are given reads exactly *reply_length bytes straight into
 * reply. A short reply returns 0, with the bytes that arrived in reply.
 * *reply_length is never written. */
NEMLO_API int32_t NEMLO_CALL Nemlo_FTDI_CustomCmd(DeviceHandle handle, const uint8_t* request, uint32_t request_length,
                                                  uint8_t* reply, uint32_t* reply_length);

#ifdef __cplusplus
}
#endif

#endif /* NEMLO_H */
