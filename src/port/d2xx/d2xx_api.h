// The vendor's D2XX functions this library calls, declared from their
// Win32-compatible shape: the same records and flag values as kernel32's
// serial calls, with DWORD and BOOL 32 bits wide on every platform and the
// device handle a pointer.
#pragma once

#include <cstdint>

#include "port/port.h"

// WINAPI: __stdcall on 32-bit Windows, the platform's only convention
// everywhere else.
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#  define NEMLO_D2XX_CALL __stdcall
#else
#  define NEMLO_D2XX_CALL
#endif

namespace nemlo::d2xx {

using FtHandle = void*;
using Dword = std::uint32_t;
using Bool = std::int32_t;

// The Flags argument of FT_W32_CreateFile: which identity the name gives.
inline constexpr Dword kOpenBySerialNumber = 0x01;
inline constexpr Dword kOpenByDescription = 0x02;
inline constexpr Dword kOpenByLocation = 0x04;

// What the vendor's open returns on failure on Linux and macOS.
inline FtHandle failed_open() noexcept { return reinterpret_cast<FtHandle>(std::uintptr_t{0xFFFFFFFFu}); }

using CreateFileFn = FtHandle(NEMLO_D2XX_CALL*)(const char* name_or_description, Dword access, Dword share,
                                                void* security, Dword creation, Dword flags_and_attributes,
                                                void* template_file);
using CloseHandleFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle);
using ReadFileFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, void* buffer, Dword n, Dword* received, void* overlapped);
using WriteFileFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, const void* buffer, Dword n, Dword* written,
                                           void* overlapped);
using GetCommStateFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, Dcb* dcb);
using SetCommStateFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, Dcb* dcb);
using SetCommTimeoutsFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, CommTimeouts* timeouts);
using SetupCommFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, Dword in_queue, Dword out_queue);
using PurgeCommFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, Dword flags);
using SetCommMaskFn = Bool(NEMLO_D2XX_CALL*)(FtHandle handle, Dword mask);

// The vendor's own device list, which the USB family does without but the
// tools show (in the order its open by description searches). FT_STATUS is
// a DWORD, 0 for success.
using CreateDeviceInfoListFn = Dword(NEMLO_D2XX_CALL*)(Dword* count);
using GetDeviceInfoDetailFn = Dword(NEMLO_D2XX_CALL*)(Dword index, Dword* flags, Dword* type, Dword* id,
                                                      Dword* location, void* serial, void* description,
                                                      FtHandle* handle);

struct Listing {
    CreateDeviceInfoListFn create_device_info_list;
    GetDeviceInfoDetailFn get_device_info_detail;
};

struct Functions {
    CreateFileFn create_file;
    CloseHandleFn close_handle;
    ReadFileFn read_file;
    WriteFileFn write_file;
    GetCommStateFn get_comm_state;
    SetCommStateFn set_comm_state;
    SetCommTimeoutsFn set_comm_timeouts;
    SetupCommFn setup_comm;
    PurgeCommFn purge_comm;
    SetCommMaskFn set_comm_mask;
};

}  // namespace nemlo::d2xx
