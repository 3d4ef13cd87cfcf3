/*
 * NemloExt: what the library knows beyond one exchange, for programs that
 * need more than 1 or 0.
 *
 * The 30 functions of Nemlo.h stay as they are: this header adds functions of
 * its own, under their own prefix, that tell which ports and bridges there
 * are, why the calling thread's last call failed, and whether a line is quiet
 * (nothing unrequested arriving, such as a stream another program left
 * running or a reply that came too late for its request). The project's own
 * tools use these, so a program that uses them applies the same rules.
 *
 * Versioned on its own: NemloExt_Version() gives the NEMLOEXT_VERSION the
 * loaded library was built with; a later version only adds to this one.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef NEMLO_EXT_H
#define NEMLO_EXT_H

#include <stdint.h>

#include "Nemlo.h"

#define NEMLOEXT_VERSION 1

#ifdef __cplusplus
extern "C" {
#endif

NEMLO_API int32_t NEMLO_CALL NemloExt_Version(void);

/* ---- The calling thread's last failure ------------------------------------
 * Every function of Nemlo.h and of this header (NemloExt_LastError and
 * NemloExt_DescribeError excepted) clears the record when it is called, and
 * fills it when it returns 0, with the step that failed. Kept per thread: a
 * call on another thread never changes it. */

/* The step that failed. */
#define NEMLOEXT_STAGE_NONE 0
#define NEMLOEXT_STAGE_ARGUMENT 1    /* a refused argument: nothing was touched */
#define NEMLOEXT_STAGE_OPEN 2        /* opening or setting up the port or bridge */
#define NEMLOEXT_STAGE_PURGE 3       /* emptying the buffers */
#define NEMLOEXT_STAGE_WRITE 4       /* a request byte not written */
#define NEMLOEXT_STAGE_READ 5        /* the read failed, or fewer bytes came than expected */
#define NEMLOEXT_STAGE_REPLY 6       /* a whole reply, but not the one expected (an acknowledgement) */
#define NEMLOEXT_STAGE_UNREQUESTED 7 /* the line did not go quiet: data nobody asked for kept coming */

/* What stood in the way, where the library can tell more than the system's
 * error number. */
#define NEMLOEXT_REASON_NONE 0
#define NEMLOEXT_REASON_NO_SUCH_PORT 1   /* nothing of that name */
#define NEMLOEXT_REASON_PERMISSION 2     /* the system refused access */
#define NEMLOEXT_REASON_BUSY 3           /* another program holds the port */
#define NEMLOEXT_REASON_NOT_SERIAL 4     /* it exists but is no serial port */
#define NEMLOEXT_REASON_SETTINGS 5       /* it opened but refused the line settings */
#define NEMLOEXT_REASON_NO_USB_DRIVER 6  /* neither the vendor's library nor a kernel driver */
#define NEMLOEXT_REASON_NO_SUCH_BRIDGE 7 /* no bridge with that description */
#define NEMLOEXT_REASON_HUNG_UP 8        /* the port went away (unplugged, hung up) */

typedef struct NemloExtError {
    int32_t stage;        /* NEMLOEXT_STAGE_* */
    int32_t system_error; /* errno (POSIX) or GetLastError() (Windows) of the failing call; 0 if none */
    uint32_t expected;    /* bytes the failing write or read was to move */
    uint32_t received;    /* bytes it moved */
    int32_t reason;       /* NEMLOEXT_REASON_* */
} NemloExtError;

/* 1 and the record when the thread's last call failed; 0 and a cleared
 * record otherwise. A null pointer returns 0. */
NEMLO_API int32_t NEMLO_CALL NemloExt_LastError(NemloExtError* error);

/* The failure in words, zero-terminated and cut to fit `size`: "no reply
 * (0 of 4 bytes)", "open: in use by another program", "unrequested data on
 * the line (12 bytes; is a sensor still streaming?)". A null error describes
 * the thread's last one. Returns 1, or 0 when there is nothing to describe
 * (the text is then empty) or no room at all. */
NEMLO_API int32_t NEMLO_CALL NemloExt_DescribeError(const NemloExtError* error, char* text, uint32_t size);

/* ---- Ports and bridges ---------------------------------------------------- */

#define NEMLOEXT_PORT_SERIAL 1
#define NEMLOEXT_PORT_USB 2

typedef struct NemloExtPort {
    int32_t kind;     /* NEMLOEXT_PORT_* */
    char name[256];   /* what the family's open takes: a port's name, or a bridge's description */
    char detail[256]; /* serial: other names of the same port, tab separated (/dev/serial/by-id/...);
                         USB: serial number, USB id and device node, tab separated, "-" where unknown */
} NemloExtPort;

/* The serial ports of this machine, then the USB bridges the USB family can
 * open, in the order its open by description searches them (of two bridges
 * with one description, the first is the one that opens). Fills at most
 * `capacity` entries; *count receives how many there are in all. */
NEMLO_API int32_t NEMLO_CALL NemloExt_ListPorts(NemloExtPort* ports, uint32_t capacity, uint32_t* count);

/* Which backend serves the USB family: "vendor" (the vendor's D2XX library),
 * "kernel" (Linux's own FTDI driver) or "none". */
NEMLO_API int32_t NEMLO_CALL NemloExt_UsbProvider(char* name, uint32_t size);

/* ---- A quiet line ---------------------------------------------------------
 * Takes the library's lock, then reads and drops whatever arrives until
 * nothing has come for `quiet_ms`, for at most `limit_ms` (a limit shorter
 * than the window is taken as the window). quiet_ms 0 is the library's own
 * window for the port: one result's time on the line at its rate plus a
 * bridge's latency (about 25 ms at 9600 baud). Returns 1 when the line went
 * quiet; 0 when data kept coming until the limit (stage UNREQUESTED) or the
 * line failed. *dropped (may be null) receives the bytes dropped. */
NEMLO_API int32_t NEMLO_CALL NemloExt_WaitQuiet(DeviceHandle handle, uint32_t quiet_ms, uint32_t limit_ms,
                                                uint32_t* dropped);
NEMLO_API int32_t NEMLO_CALL NemloExt_FTDI_WaitQuiet(DeviceHandle handle, uint32_t quiet_ms, uint32_t limit_ms,
                                                     uint32_t* dropped);

/* The quiet a program waits for after an exchange that failed or came back
 * short, before its next request: a sensor's reply that missed its read's
 * time-out can still be on its way for this long. */
#define NEMLOEXT_LATE_REPLY_MS 300

#ifdef __cplusplus
}
#endif

#endif /* NEMLO_EXT_H */
