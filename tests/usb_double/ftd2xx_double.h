// A stand-in for the vendor's D2XX library, built as libftd2xx.so (and, on
// Windows, ftd2xx.dll) so the library's run-time loading finds it in place
// of the real one.
//
// Its devices are serial ports (in the tests, pseudo-terminals served by the
// sensor simulator) registered under a description; FT_W32_CreateFile opens
// one by description and every other call forwards to the platform's serial
// backend, with the Win32 meaning the vendor's calls have: ReadFile honours
// the time-outs set with FT_W32_SetCommTimeouts. Handles are the double's
// own values, and every call checks its handle against the ones it issued
// and has not closed, so 0, stale and made-up handles fail cleanly.
//
// Every call is recorded with its arguments and result, and any call can be
// scripted to fail. Counting (for the scripted faults) is per function,
// 0-based, since the last ftdouble_reset().
//
// The control functions (ftdouble_*) are for tests only. All of them, and
// the FT_W32_* functions, may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "port/d2xx/d2xx_api.h"
#include "port/port.h"

#if defined(_WIN32)
#if defined(FTDOUBLE_BUILDING)
#define FTDOUBLE_API __declspec(dllexport)
#else
#define FTDOUBLE_API __declspec(dllimport)
#endif
#else
#define FTDOUBLE_API __attribute__((visibility("default")))
#endif

// One recorded call. Fields a function does not have stay zero.
struct FtDoubleCall {
    char function[32];        // "FT_W32_ReadFile"
    std::uint32_t nth;        // this call's number among the calls of its function
    void* handle;             // the handle passed; for CreateFile, the handle returned
    std::int32_t result;      // the BOOL returned; for CreateFile, 1 when a device opened
    bool scripted;            // a scripted fault decided the outcome

    // CreateFile.
    char name[64];            // the name or description, cut to 63 characters
    bool name_null;
    std::uint32_t access;
    std::uint32_t share;
    std::uint32_t creation;
    std::uint32_t flags;      // flags and attributes
    bool security_null;
    bool template_null;

    std::uint32_t purge_flags;   // PurgeComm
    std::uint32_t event_mask;    // SetCommMask
    std::uint32_t in_queue;      // SetupComm
    std::uint32_t out_queue;     // SetupComm
    nemlo::Dcb dcb;              // GetCommState: reported; SetCommState: received
    nemlo::CommTimeouts timeouts;  // SetCommTimeouts: received; ReadFile: the ones applied

    // ReadFile and WriteFile.
    std::uint32_t requested;     // n
    std::uint32_t count;         // what was stored in *received / *written
    bool count_null;
    bool overlapped_null;
    std::uint32_t data_length;   // WriteFile: bytes handed in; ReadFile: bytes delivered
    std::uint8_t data[256];      // the first 256 of them

    std::uint64_t start_ns;   // steady clock at entry
    std::uint64_t end_ns;     // steady clock at return
};

extern "C" {

// The vendor's functions (see port/d2xx/d2xx_api.h for their meaning).
FTDOUBLE_API nemlo::d2xx::FtHandle NEMLO_D2XX_CALL FT_W32_CreateFile(const char* name_or_description,
                                                                     std::uint32_t access, std::uint32_t share,
                                                                     void* security, std::uint32_t creation,
                                                                     std::uint32_t flags_and_attributes,
                                                                     void* template_file) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_CloseHandle(nemlo::d2xx::FtHandle handle) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_ReadFile(nemlo::d2xx::FtHandle handle, void* buffer,
                                                          std::uint32_t n, std::uint32_t* received,
                                                          void* overlapped) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_WriteFile(nemlo::d2xx::FtHandle handle, const void* buffer,
                                                           std::uint32_t n, std::uint32_t* written,
                                                           void* overlapped) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_GetCommState(nemlo::d2xx::FtHandle handle,
                                                              nemlo::Dcb* dcb) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetCommState(nemlo::d2xx::FtHandle handle,
                                                              nemlo::Dcb* dcb) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetCommTimeouts(nemlo::d2xx::FtHandle handle,
                                                                 nemlo::CommTimeouts* timeouts) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetupComm(nemlo::d2xx::FtHandle handle, std::uint32_t in_queue,
                                                           std::uint32_t out_queue) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_PurgeComm(nemlo::d2xx::FtHandle handle,
                                                           std::uint32_t flags) noexcept;
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetCommMask(nemlo::d2xx::FtHandle handle,
                                                             std::uint32_t mask) noexcept;

// Closes every handle still open and forgets devices, faults, counters,
// records, the latency and the reported state.
FTDOUBLE_API void ftdouble_reset() noexcept;

// Registers the serial port `port_path` under `description`. 0 when either
// is null or the description is taken.
FTDOUBLE_API std::int32_t ftdouble_add_device(const char* description, const char* port_path) noexcept;

// The nth call of `function` ("FT_W32_SetCommState") fails: FALSE, or the
// failed-open value 0xFFFFFFFF from CreateFile, and nothing reaches the
// device. 0 for a name that is not one of the ten.
FTDOUBLE_API std::int32_t ftdouble_fail_call(const char* function, std::uint32_t nth) noexcept;

// ReadFile or WriteFile only: the nth call moves everything it would have
// and returns TRUE, but reports at most `count` bytes. A read's bytes past
// `count` are lost (they never reach the caller's buffer); a write's went to
// the device regardless.
FTDOUBLE_API std::int32_t ftdouble_report_short(const char* function, std::uint32_t nth,
                                                std::uint32_t count) noexcept;

// ReadFile or WriteFile only: the nth call moves at most `count` bytes,
// reports them and returns TRUE. The rest of a reply stays queued for the
// next read; the rest of a request is never sent.
FTDOUBLE_API std::int32_t ftdouble_stop_short(const char* function, std::uint32_t nth,
                                              std::uint32_t count) noexcept;

// Every ReadFile first waits this long, as the bridge's latency timer holds
// a short packet back (0: no wait).
FTDOUBLE_API void ftdouble_set_latency_ms(std::uint32_t ms) noexcept;

// When set, GetCommState reports this record instead of the port's own
// (still failing for a bad handle). Null restores the port's own.
FTDOUBLE_API void ftdouble_set_reported_state(const nemlo::Dcb* dcb) noexcept;

// The calls recorded since the last reset, in the order they returned.
FTDOUBLE_API std::size_t ftdouble_call_count() noexcept;
// Copies call `index` into *call; 0 when there is no such call.
FTDOUBLE_API std::int32_t ftdouble_get_call(std::size_t index, FtDoubleCall* call) noexcept;

// Handles issued and not yet closed.
FTDOUBLE_API std::size_t ftdouble_open_handles() noexcept;

}  // extern "C"
