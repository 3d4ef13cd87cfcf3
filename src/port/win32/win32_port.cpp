// The Win32 serial backend: each role of the port interface is the kernel32
// call of the same name, with the caller's arguments unchanged. The records
// in port.h have the Win32 layouts, checked below, so they are handed over
// byte for byte.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <bit>
#include <cstddef>
#include <cstring>

#include "os/clock.h"
#include "port/port.h"

namespace nemlo {
namespace {

static_assert(sizeof(Dcb) == sizeof(DCB));
static_assert(offsetof(Dcb, DCBlength) == offsetof(DCB, DCBlength));
static_assert(offsetof(Dcb, BaudRate) == offsetof(DCB, BaudRate));
static_assert(offsetof(Dcb, wReserved) == offsetof(DCB, wReserved));
static_assert(offsetof(Dcb, XonLim) == offsetof(DCB, XonLim));
static_assert(offsetof(Dcb, XoffLim) == offsetof(DCB, XoffLim));
static_assert(offsetof(Dcb, ByteSize) == offsetof(DCB, ByteSize));
static_assert(offsetof(Dcb, Parity) == offsetof(DCB, Parity));
static_assert(offsetof(Dcb, StopBits) == offsetof(DCB, StopBits));
static_assert(offsetof(Dcb, XonChar) == offsetof(DCB, XonChar));
static_assert(offsetof(Dcb, XoffChar) == offsetof(DCB, XoffChar));
static_assert(offsetof(Dcb, ErrorChar) == offsetof(DCB, ErrorChar));
static_assert(offsetof(Dcb, EofChar) == offsetof(DCB, EofChar));
static_assert(offsetof(Dcb, EvtChar) == offsetof(DCB, EvtChar));
static_assert(offsetof(Dcb, wReserved1) == offsetof(DCB, wReserved1));

// The bit fields of DCB land where dcb_flag says: each field set to all
// ones on its own, then read back through the flags word.
template <typename Set>
constexpr std::uint32_t flags_with(Set set) {
    DCB native{};
    set(native);
    return std::bit_cast<Dcb>(native).flags;
}
static_assert(flags_with([](DCB& d) { d.fBinary = 1; }) == dcb_flag::kBinary);
static_assert(flags_with([](DCB& d) { d.fParity = 1; }) == dcb_flag::kParity);
static_assert(flags_with([](DCB& d) { d.fOutxCtsFlow = 1; }) == dcb_flag::kOutxCtsFlow);
static_assert(flags_with([](DCB& d) { d.fOutxDsrFlow = 1; }) == dcb_flag::kOutxDsrFlow);
static_assert(flags_with([](DCB& d) { d.fDtrControl = 3; }) == dcb_flag::kDtrControlMask);
static_assert(flags_with([](DCB& d) { d.fDtrControl = DTR_CONTROL_ENABLE; }) == DTR_CONTROL_ENABLE
                                                                                    << dcb_flag::kDtrControlShift);
static_assert(flags_with([](DCB& d) { d.fDsrSensitivity = 1; }) == dcb_flag::kDsrSensitivity);
static_assert(flags_with([](DCB& d) { d.fTXContinueOnXoff = 1; }) == dcb_flag::kTxContinueOnXoff);
static_assert(flags_with([](DCB& d) { d.fOutX = 1; }) == dcb_flag::kOutX);
static_assert(flags_with([](DCB& d) { d.fInX = 1; }) == dcb_flag::kInX);
static_assert(flags_with([](DCB& d) { d.fErrorChar = 1; }) == dcb_flag::kErrorChar);
static_assert(flags_with([](DCB& d) { d.fNull = 1; }) == dcb_flag::kNull);
static_assert(flags_with([](DCB& d) { d.fRtsControl = 3; }) == dcb_flag::kRtsControlMask);
static_assert(flags_with([](DCB& d) { d.fRtsControl = RTS_CONTROL_ENABLE; }) == RTS_CONTROL_ENABLE
                                                                                    << dcb_flag::kRtsControlShift);
static_assert(flags_with([](DCB& d) { d.fAbortOnError = 1; }) == dcb_flag::kAbortOnError);
static_assert(flags_with([](DCB& d) { d.fDummy2 = 0x1FFFF; }) == 0xFFFF8000u);

static_assert(sizeof(CommTimeouts) == sizeof(COMMTIMEOUTS));
static_assert(offsetof(CommTimeouts, ReadIntervalTimeout) == offsetof(COMMTIMEOUTS, ReadIntervalTimeout));
static_assert(offsetof(CommTimeouts, ReadTotalTimeoutMultiplier) == offsetof(COMMTIMEOUTS, ReadTotalTimeoutMultiplier));
static_assert(offsetof(CommTimeouts, ReadTotalTimeoutConstant) == offsetof(COMMTIMEOUTS, ReadTotalTimeoutConstant));
static_assert(offsetof(CommTimeouts, WriteTotalTimeoutMultiplier) ==
              offsetof(COMMTIMEOUTS, WriteTotalTimeoutMultiplier));
static_assert(offsetof(CommTimeouts, WriteTotalTimeoutConstant) == offsetof(COMMTIMEOUTS, WriteTotalTimeoutConstant));

static_assert(kPurgeTxAbort == PURGE_TXABORT && kPurgeRxAbort == PURGE_RXABORT && kPurgeTxClear == PURGE_TXCLEAR &&
              kPurgeRxClear == PURGE_RXCLEAR);
static_assert(kEvRxChar == EV_RXCHAR && kEvTxEmpty == EV_TXEMPTY);
static_assert(kSetRts == SETRTS && kClrRts == CLRRTS && kSetDtr == SETDTR && kClrDtr == CLRDTR);
static_assert(kGenericReadWrite == (GENERIC_READ | GENERIC_WRITE) && kOpenExisting == OPEN_EXISTING &&
              kAttributeNormal == FILE_ATTRIBUTE_NORMAL);
static_assert(kNoParity == NOPARITY && kEvenParity == EVENPARITY && kOneStopBit == ONESTOPBIT);

class Win32Port final : public Port {
public:
    Handle open(const OpenRequest& request) noexcept override {
        return ::CreateFileA(request.name, request.access, request.share, nullptr, request.creation, request.flags,
                             nullptr);
    }

    bool close(Handle h) noexcept override { return ::CloseHandle(h) != FALSE; }

    bool get_state(Handle h, Dcb& dcb) noexcept override {
        DCB native;
        std::memcpy(&native, &dcb, sizeof native);
        if (!::GetCommState(h, &native)) return false;
        std::memcpy(&dcb, &native, sizeof dcb);
        return true;
    }

    bool set_state(Handle h, const Dcb& dcb) noexcept override {
        DCB native;
        std::memcpy(&native, &dcb, sizeof native);
        return ::SetCommState(h, &native) != FALSE;
    }

    bool set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept override {
        COMMTIMEOUTS native;
        std::memcpy(&native, &timeouts, sizeof native);
        return ::SetCommTimeouts(h, &native) != FALSE;
    }

    bool setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept override {
        return ::SetupComm(h, in_queue, out_queue) != FALSE;
    }

    bool purge(Handle h, std::uint32_t flags) noexcept override { return ::PurgeComm(h, flags) != FALSE; }

    bool set_event_mask(Handle h, std::uint32_t mask) noexcept override { return ::SetCommMask(h, mask) != FALSE; }

    bool escape(Handle h, std::uint32_t function) noexcept override {
        return ::EscapeCommFunction(h, function) != FALSE;
    }

    bool write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept override {
        DWORD count = 0;
        const BOOL ok = ::WriteFile(h, bytes, n, &count, nullptr);
        written = static_cast<std::uint32_t>(count);
        return ok != FALSE;
    }

    // The driver applies the time-outs set at open.
    bool read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
              const CommTimeouts& /*timeouts*/) noexcept override {
        DWORD count = 0;
        const BOOL ok = ::ReadFile(h, buffer, n, &count, nullptr);
        received = static_cast<std::uint32_t>(count);
        return ok != FALSE;
    }

    void sleep_ms(std::uint32_t ms) noexcept override { pause_ms(ms); }

    // A synchronous WriteFile completes once the driver has taken the bytes,
    // not when they have left: their wire time is part of the pause.
    void pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept override {
        std::int64_t wire = 0;
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        if (wire_bits != 0 && ::GetCommState(h, &dcb) != FALSE) wire = line_time_ns(wire_bits, dcb.BaudRate);
        chain.pause_ns(static_cast<std::int64_t>(ms) * kNsPerMs, wire);
    }
};

Win32Port g_serial_port;

}  // namespace

Port& serial_port() noexcept { return g_serial_port; }

}  // namespace nemlo
