/* A client of the Windows SDK zip as an MSVC-toolchain program: compiled
 * by clang for the *-pc-windows-msvc targets with only the zip's headers
 * (and clang's freestanding ones), linked by lld-link against the zip's
 * Nemlo.lib alone, no C runtime. It calls every function once, so the
 * program's import table names all of them; on x86 each call goes through
 * the __stdcall symbol (_Nemlo_Measure@12) the import library maps to the
 * plain export. Run beside the zip's Nemlo.dll (no sensor, no ftd2xx.dll),
 * every call fails without touching what it was given; the exit status is
 * 0, or the number of the first call that did otherwise. */
#include <stddef.h>
#include <stdint.h>

#include "Nemlo.h"

int NEMLO_CALL sdk_client_main(void);

int NEMLO_CALL sdk_client_main(void) {
    const char* const missing_port = "\\\\.\\COM250";
    const char* const missing_bridge = "No Such Bridge";
    DeviceHandle handle = NEMLO_INVALID_HANDLE;
    HelloRecord record = {0xA5, 0xA5, 0xA5A5, 0xA5A5, 0xA5A5};
    uint16_t value = 0x5AA5;
    int32_t parameter = 77;
    uint8_t cells[4] = {1, 2, 3, 4};
    const uint8_t request[2] = {1, 0x86};
    uint8_t reply[4] = {9, 9, 9, 9};
    uint32_t reply_length = sizeof reply;
    const int32_t code = NEMLO_PARAMETER_CODE(0, 2);
    int step = 0;

#define EXPECT_FAILS(call) \
  do {                     \
    ++step;                \
    if ((call) != 0) {     \
      return step;         \
    }                      \
  } while (0)

    EXPECT_FAILS(Nemlo_OpenPort(missing_port, 9600, &handle));
    EXPECT_FAILS(Nemlo_ClosePort(NULL));
    EXPECT_FAILS(Nemlo_HelloCmd(NULL, 1, &record));
    EXPECT_FAILS(Nemlo_Measure(NULL, 1, &value));
    EXPECT_FAILS(Nemlo_LockResult(NULL, 1));
    EXPECT_FAILS(Nemlo_StartStream(NULL, 1));
    EXPECT_FAILS(Nemlo_StopStream(NULL, 1));
    EXPECT_FAILS(Nemlo_GetStreamMeasure(NULL, &value));
    EXPECT_FAILS(Nemlo_ReadParameter(NULL, 1, code, &parameter));
    EXPECT_FAILS(Nemlo_WriteParameter(NULL, 1, code, 5));
    EXPECT_FAILS(Nemlo_ReadCustomParameter(NULL, 1, 0, 4, cells));
    EXPECT_FAILS(Nemlo_WriteCustomParameter(NULL, 1, 0, 4, cells));
    EXPECT_FAILS(Nemlo_FlushToFlash(NULL, 1));
    EXPECT_FAILS(Nemlo_RestoreFromFlash(NULL, 1));
    EXPECT_FAILS(Nemlo_CustomCmd(NULL, request, sizeof request, reply, &reply_length));
    EXPECT_FAILS(Nemlo_FTDI_OpenPort(missing_bridge, 115200, &handle));
    EXPECT_FAILS(Nemlo_FTDI_ClosePort(NULL));
    EXPECT_FAILS(Nemlo_FTDI_HelloCmd(NULL, 1, &record));
    EXPECT_FAILS(Nemlo_FTDI_Measure(NULL, 1, &value));
    EXPECT_FAILS(Nemlo_FTDI_LockResult(NULL, 1));
    EXPECT_FAILS(Nemlo_FTDI_StartStream(NULL, 1));
    EXPECT_FAILS(Nemlo_FTDI_StopStream(NULL, 1));
    EXPECT_FAILS(Nemlo_FTDI_GetStreamMeasure(NULL, &value));
    EXPECT_FAILS(Nemlo_FTDI_ReadParameter(NULL, 1, code, &parameter));
    EXPECT_FAILS(Nemlo_FTDI_WriteParameter(NULL, 1, code, 5));
    EXPECT_FAILS(Nemlo_FTDI_ReadCustomParameter(NULL, 1, 0, 4, cells));
    EXPECT_FAILS(Nemlo_FTDI_WriteCustomParameter(NULL, 1, 0, 4, cells));
    EXPECT_FAILS(Nemlo_FTDI_FlushToFlash(NULL, 1));
    EXPECT_FAILS(Nemlo_FTDI_RestoreFromFlash(NULL, 1));
    EXPECT_FAILS(Nemlo_FTDI_CustomCmd(NULL, request, sizeof request, reply, &reply_length));
#undef EXPECT_FAILS

    /* What the failed calls were given is as it was (a wrong calling
     * convention would also have wrecked the stack, and these locals). */
    if (handle != NEMLO_INVALID_HANDLE) return 101;
    if (record.byte0 != 0xA5 || record.word2 != 0xA5A5) return 102;
    if (value != 0x5AA5) return 103;
    if (cells[0] != 1 || cells[3] != 4) return 104;
    if (reply_length != sizeof reply || reply[0] != 9) return 105;
    return 0;
}
