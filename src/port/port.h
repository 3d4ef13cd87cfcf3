// The port interface: the Win32-shaped roles both links are written against.
//
// Every step of the serial and USB links is one of these calls, with the
// Win32 records and flag values. Each backend (Win32 kernel32, POSIX termios,
// the vendor's D2XX, the test fakes) is the only place that knows its
// platform; the links above it run unchanged everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/clock.h"

namespace nemlo {

using Handle = void*;

// The all-ones handle: never a connection.
inline Handle invalid_handle() noexcept { return reinterpret_cast<Handle>(~std::uintptr_t{0}); }

inline bool is_invalid(Handle h) noexcept { return h == invalid_handle(); }

// The serial state record in its 28-byte Win32 layout (DCB).
struct Dcb {
    std::uint32_t DCBlength;
    std::uint32_t BaudRate;
    std::uint32_t flags;  // the packed bit fields, see DcbFlag
    std::uint16_t wReserved;
    std::uint16_t XonLim;
    std::uint16_t XoffLim;
    std::uint8_t ByteSize;
    std::uint8_t Parity;
    std::uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    std::uint16_t wReserved1;
};
static_assert(sizeof(Dcb) == 28, "DCB is 28 bytes on every platform");

// Bits of Dcb::flags, as Win32 packs them.
namespace dcb_flag {
inline constexpr std::uint32_t kBinary = 1u << 0;
inline constexpr std::uint32_t kParity = 1u << 1;
inline constexpr std::uint32_t kOutxCtsFlow = 1u << 2;
inline constexpr std::uint32_t kOutxDsrFlow = 1u << 3;
inline constexpr std::uint32_t kDtrControlShift = 4;  // 2 bits: 0 disable, 1 enable, 2 handshake
inline constexpr std::uint32_t kDtrControlMask = 3u << kDtrControlShift;
inline constexpr std::uint32_t kDsrSensitivity = 1u << 6;
inline constexpr std::uint32_t kTxContinueOnXoff = 1u << 7;
inline constexpr std::uint32_t kOutX = 1u << 8;
inline constexpr std::uint32_t kInX = 1u << 9;
inline constexpr std::uint32_t kErrorChar = 1u << 10;
inline constexpr std::uint32_t kNull = 1u << 11;
inline constexpr std::uint32_t kRtsControlShift = 12;  // 2 bits: 0 disable, 1 enable, 2 handshake, 3 toggle
inline constexpr std::uint32_t kRtsControlMask = 3u << kRtsControlShift;
inline constexpr std::uint32_t kAbortOnError = 1u << 14;
}  // namespace dcb_flag

inline constexpr std::uint8_t kNoParity = 0;
inline constexpr std::uint8_t kOddParity = 1;
inline constexpr std::uint8_t kEvenParity = 2;
inline constexpr std::uint8_t kMarkParity = 3;
inline constexpr std::uint8_t kSpaceParity = 4;
inline constexpr std::uint8_t kOneStopBit = 0;
inline constexpr std::uint8_t kOne5StopBits = 1;
inline constexpr std::uint8_t kTwoStopBits = 2;

// The read and write time-outs in their 20-byte Win32 layout (COMMTIMEOUTS).
struct CommTimeouts {
    std::uint32_t ReadIntervalTimeout;
    std::uint32_t ReadTotalTimeoutMultiplier;
    std::uint32_t ReadTotalTimeoutConstant;
    std::uint32_t WriteTotalTimeoutMultiplier;
    std::uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(CommTimeouts) == 20, "COMMTIMEOUTS is 20 bytes on every platform");

inline constexpr bool operator==(const CommTimeouts& a, const CommTimeouts& b) noexcept {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// Purge flags with their Win32 meaning: the abort flags abandon pending
// transfers and leave buffered bytes where they are; the clear flags empty
// the buffers.
inline constexpr std::uint32_t kPurgeTxAbort = 1;
inline constexpr std::uint32_t kPurgeRxAbort = 2;
inline constexpr std::uint32_t kPurgeTxClear = 4;
inline constexpr std::uint32_t kPurgeRxClear = 8;

// Event mask bits.
inline constexpr std::uint32_t kEvRxChar = 1;
inline constexpr std::uint32_t kEvTxEmpty = 4;

// EscapeCommFunction codes.
inline constexpr std::uint32_t kSetRts = 3;
inline constexpr std::uint32_t kClrRts = 4;
inline constexpr std::uint32_t kSetDtr = 5;
inline constexpr std::uint32_t kClrDtr = 6;

// CreateFile arguments.
inline constexpr std::uint32_t kGenericReadWrite = 0xC0000000u;
inline constexpr std::uint32_t kOpenExisting = 3;
inline constexpr std::uint32_t kAttributeNormal = 0x80;

struct OpenRequest {
    const char* name;        // port name, or the device's description for D2XX
    std::uint32_t access;    // desired access
    std::uint32_t share;     // share mode (0: exclusive)
    std::uint32_t creation;  // creation disposition
    std::uint32_t flags;     // flags and attributes
};

// How long the line takes to carry `bits` bits at `baud` bits per second,
// rounded up; 0 when the rate is unknown.
inline constexpr std::int64_t line_time_ns(std::uint32_t bits, std::uint32_t baud) noexcept {
    if (baud == 0) return 0;
    return (static_cast<std::int64_t>(bits) * 1'000'000'000 + baud - 1) / baud;
}

class Port {
public:
    // Returns the new handle, or null / the all-ones value (or, from the
    // vendor's library on Linux and macOS, 0xFFFFFFFF) when nothing opened.
    virtual Handle open(const OpenRequest& request) noexcept = 0;
    virtual bool close(Handle h) noexcept = 0;
    virtual bool get_state(Handle h, Dcb& dcb) noexcept = 0;
    virtual bool set_state(Handle h, const Dcb& dcb) noexcept = 0;
    virtual bool set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept = 0;
    virtual bool setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept = 0;
    virtual bool purge(Handle h, std::uint32_t flags) noexcept = 0;
    virtual bool set_event_mask(Handle h, std::uint32_t mask) noexcept = 0;
    virtual bool escape(Handle h, std::uint32_t function) noexcept = 0;
    // One write call; `written` receives the count the platform reports.
    virtual bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept = 0;
    // One read call for up to n bytes. `timeouts` are the ones the link set at
    // open: backends whose driver keeps time-outs ignore them, the POSIX one
    // (where termios has no home for them) applies them here.
    virtual bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                      const CommTimeouts& timeouts) noexcept = 0;
    // A pause on its own.
    virtual void sleep_ms(std::uint32_t ms) noexcept = 0;
    // One pause of an operation, on that operation's chain of deadlines: ms,
    // plus the time the line takes to carry wire_bits bits at the rate the
    // port runs at (the bytes a write just handed to the driver, which a
    // write does not wait for). A backend that knows no rate pauses ms.
    virtual void pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept = 0;
    // The clock an operation's pauses run on: the platform's, or a test's.
    virtual Clock& clock() noexcept { return monotonic_clock(); }

protected:
    Port() = default;
    ~Port() = default;
    Port(const Port&) = default;
    Port& operator=(const Port&) = default;
};

// The platform's serial backend (kernel32 on Windows, termios elsewhere).
Port& serial_port() noexcept;

// The USB backend that port/usb_backend.cpp chose; null when the null
// backend serves (no vendor's library, and no kernel driver to fall back on).
Port* usb_port() noexcept;

}  // namespace nemlo
