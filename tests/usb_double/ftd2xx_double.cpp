// The D2XX test double. Everything a device does is the platform's serial
// backend's work (termios here, kernel32 on Windows); this file only adds
// the vendor's open by description, handle bookkeeping, the read time-outs
// kept per handle, the call records and the scripted faults.
#include "ftd2xx_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "port/port.h"

namespace {

using nemlo::CommTimeouts;
using nemlo::Dcb;
using nemlo::Handle;
using nemlo::d2xx::FtHandle;

// The declarations above must be callable through the pointer types the
// USB backend resolves them into.
[[maybe_unused]] constexpr nemlo::d2xx::Functions kSignatureCheck{
    &FT_W32_CreateFile,   &FT_W32_CloseHandle,     &FT_W32_ReadFile,  &FT_W32_WriteFile,
    &FT_W32_GetCommState, &FT_W32_SetCommState,    &FT_W32_SetCommTimeouts,
    &FT_W32_SetupComm,    &FT_W32_PurgeComm,
#if defined(FTDOUBLE_WITHOUT_SET_COMM_MASK)
    nullptr,
#else
    &FT_W32_SetCommMask,
#endif
};

// FT_W32_SetCommMask stays listed even when the build leaves the function out, so a fault for it
// can still be scripted there.
constexpr std::string_view kFunctions[] = {
    "FT_W32_CreateFile",      "FT_W32_CloseHandle", "FT_W32_ReadFile",  "FT_W32_WriteFile",
    "FT_W32_GetCommState",    "FT_W32_SetCommState", "FT_W32_SetCommTimeouts",
    "FT_W32_SetupComm",       "FT_W32_PurgeComm",   "FT_W32_SetCommMask",
};

// The null check must come first, because comparing with a string_view builds one from the
// pointer, and that is undefined for null.
bool is_function(const char* name) {
    return name != nullptr && std::find(std::begin(kFunctions), std::end(kFunctions), name) != std::end(kFunctions);
}
// Only these two report a byte count, so only they can be given a short count.
bool is_transfer(const char* name) {
    return name != nullptr && (std::string_view(name) == "FT_W32_ReadFile" || std::string_view(name) == "FT_W32_WriteFile");
}

// For a transfer of 10 bytes and a count of 4, kReportShort passes 10 to the backend and reports
// at most 4, while kStopShort passes only 4. kFail returns before the backend is reached.
enum class FaultKind { kFail, kReportShort, kStopShort };
struct Fault {
    FaultKind kind;
    // An upper limit applied with std::min, so a count above the transfer's size changes nothing.
    // kFail ignores it.
    std::uint32_t count;
};

// device_of hands out copies of this, so a setting only lasts when it is written to the entry in
// State::handles.
struct OpenDevice {
    Handle port;               // the serial backend's handle
    CommTimeouts timeouts{};   // as set by FT_W32_SetCommTimeouts
    // Empty until a SetCommState succeeds; until then GetCommState reports the port's own parity.
    std::optional<std::uint8_t> parity;  // as set by FT_W32_SetCommState
};

// One mutex guards all the fields. It is not recursive and is never held across a call to the
// serial backend, so a slow read or open does not block calls on other handles. Keep both in mind
// when adding a function.
struct State {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> devices;  // description -> port path
    // Keyed by the numeric value of the handle given to the caller.
    std::map<std::uintptr_t, OpenDevice> handles;
    // Never reused, not even across resets: a handle from an earlier test
    // is as foreign as a made-up one.
    std::uintptr_t next_handle = 0x0D200010;
    // Function name, then call number, then the fault. Entries stay after use, but call numbers
    // only rise until a reset, so a fault does not repeat.
    std::map<std::string, std::map<std::uint32_t, Fault>, std::less<>> faults;
    // The number the next call of each function will get; a missing entry counts as 0.
    std::map<std::string, std::uint32_t, std::less<>> counts;
    std::vector<FtDoubleCall> calls;
    std::uint32_t latency_ms = 0;
    std::optional<Dcb> reported_state;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// globals are initialised.
State& state() {
    static State s;
    return s;
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

FtHandle failed_open() { return nemlo::d2xx::failed_open(); }

// One call in progress: numbers it, finds its scripted fault, and records it
// on the way out.
class Call {
public:
    // Numbering and fault lookup share one lock, so two threads calling the same function get
    // different numbers. The first call is 0 because the counter is increased after it is read.
    // The start time is taken before the lock, so waiting for it counts as part of the call.
    Call(const char* function, FtHandle handle) {
        // Clears the fields the function does not use, and leaves the terminating zero behind the
        // strncpy copies, which stop one byte short.
        std::memset(&rec_, 0, sizeof rec_);
        std::strncpy(rec_.function, function, sizeof rec_.function - 1);
        rec_.handle = handle;
        rec_.start_ns = now_ns();
        State& s = state();
        std::lock_guard lock(s.mutex);
        rec_.nth = s.counts[function]++;
        if (auto f = s.faults.find(function); f != s.faults.end()) {
            // Copied, so scripting another fault later cannot change a call already under way.
            if (auto it = f->second.find(rec_.nth); it != f->second.end()) fault_ = it->second;
        }
    }
    // Runs on every return path, which is why the exported functions can return early and still be
    // recorded. The order of the list is therefore the order of completion, and a call still
    // running is not in it.
    ~Call() {
        rec_.end_ns = now_ns();
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.calls.push_back(rec_);
    }
    // A copy would append the same call to the records twice.
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    FtDoubleCall& rec() { return rec_; }
    std::optional<Fault> fault() const { return fault_; }
    // Marks the record only for kFail; the read and write functions mark the short kinds
    // themselves. Callers test this first in their conditions, so a scripted failure is marked
    // even when an argument is also bad.
    bool fails() {
        if (fault_ && fault_->kind == FaultKind::kFail) {
            rec_.scripted = true;
            return true;
        }
        return false;
    }
    // Stores and returns the same value, so the record agrees with what the caller sees.
    // CreateFile sets the field directly because it returns a handle.
    std::int32_t result(bool ok) {
        rec_.result = ok ? 1 : 0;
        return rec_.result;
    }

private:
    FtDoubleCall rec_;
    std::optional<Fault> fault_;
};

// The device behind a handle this double issued and has not closed.
std::optional<OpenDevice> device_of(FtHandle handle) {
    // Returns a copy so that the lock is released before the caller goes on to the backend.
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == s.handles.end()) return std::nullopt;
    return it->second;
}

// The length is kept in full while the bytes are cut: 300 bytes give a data_length of 300 and the
// first 256 in data. A null pointer leaves data zeroed but still records the length.
void record_data(FtDoubleCall& rec, const void* bytes, std::uint32_t n) {
    rec.data_length = n;
    if (bytes != nullptr) std::memcpy(rec.data, bytes, std::min<std::size_t>(n, sizeof rec.data));
}

std::int32_t add_fault(const char* function, std::uint32_t nth, Fault fault) {
    // A full failure is allowed for any listed function, a short count only for the two transfers.
    // An unknown or null name is refused and nothing is stored.
    if (fault.kind == FaultKind::kFail ? !is_function(function) : !is_transfer(function)) return 0;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // A second fault for the same call replaces the first. One for a number already passed is
    // stored but can no longer match.
    s.faults[function][nth] = fault;
    return 1;
}

}  // namespace

extern "C" {

FTDOUBLE_API FtHandle NEMLO_D2XX_CALL FT_W32_CreateFile(const char* name_or_description, std::uint32_t access,
                                                        std::uint32_t share, void* security, std::uint32_t creation,
                                                        std::uint32_t flags_and_attributes,
                                                        void* template_file) noexcept {
    // Starting from the failed value lets every early return below record a failed open, with
    // result still 0.
    Call call("FT_W32_CreateFile", failed_open());
    FtDoubleCall& rec = call.rec();
    rec.name_null = name_or_description == nullptr;
    if (name_or_description != nullptr) std::strncpy(rec.name, name_or_description, sizeof rec.name - 1);
    rec.access = access;
    rec.share = share;
    rec.creation = creation;
    rec.flags = flags_and_attributes;
    rec.security_null = security == nullptr;
    rec.template_null = template_file == nullptr;
    if (call.fails() || name_or_description == nullptr) return failed_open();
    // Serial numbers and locations name no device of this double.
    if ((flags_and_attributes & nemlo::d2xx::kOpenByDescription) == 0) return failed_open();

    // Copied out under the lock so that the open itself runs without it.
    std::string path;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        const auto it = s.devices.find(std::string_view(name_or_description));
        if (it == s.devices.end()) return failed_open();
        path = it->second;
    }
    // The backend opens exclusively, as the vendor's driver does: a second
    // open of the same bridge fails.
    const Handle port = nemlo::serial_port().open({path.c_str(), access, share, creation, nemlo::kAttributeNormal});
    if (port == nullptr || nemlo::is_invalid(port)) return failed_open();

    State& s = state();
    // Declared after call, so it is destroyed first. The destructor of Call takes the same mutex
    // and would deadlock if this lock were still held.
    std::lock_guard lock(s.mutex);
    // Only a successful open uses up a value: the first handle is 0x0D200010, the next 0x0D200020.
    const std::uintptr_t value = s.next_handle;
    s.next_handle += 0x10;
    s.handles[value] = OpenDevice{port, {}, std::nullopt};
    rec.handle = reinterpret_cast<FtHandle>(value);
    rec.result = 1;
    return rec.handle;
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_CloseHandle(FtHandle handle) noexcept {
    Call call("FT_W32_CloseHandle", handle);
    // A scripted failure leaves the handle open and still counted by ftdouble_open_handles, so it
    // can be closed again later.
    if (call.fails()) return call.result(false);
    Handle port;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == s.handles.end()) return call.result(false);
        port = it->second.port;
        // Removed before the backend closes the port, so the handle is dead even if that close
        // fails, and of two threads closing it only one gets the port.
        s.handles.erase(it);
    }
    return call.result(nemlo::serial_port().close(port));
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_ReadFile(FtHandle handle, void* buffer, std::uint32_t n,
                                                          std::uint32_t* received, void* overlapped) noexcept {
    Call call("FT_W32_ReadFile", handle);
    FtDoubleCall& rec = call.rec();
    rec.requested = n;
    rec.count_null = received == nullptr;
    rec.overlapped_null = overlapped == nullptr;
    // As Win32 does, before any work or error checking.
    if (received != nullptr) *received = 0;
    // The count has already been zeroed, so a scripted failure also leaves 0 in *received.
    if (call.fails() || received == nullptr) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    if (!device) return call.result(false);
    // A null buffer is accepted for a read of zero bytes.
    if (n != 0 && buffer == nullptr) return call.result(false);
    // Filled in only once the handle and buffer are accepted; a rejected read shows zeros here.
    rec.timeouts = device->timeouts;

    std::uint32_t latency;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        latency = s.latency_ms;
    }
    // Sleeps without the lock, so other threads' calls proceed. The wait falls between start_ns
    // and end_ns.
    if (latency != 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency));

    const std::optional<Fault> fault = call.fault();
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t got = 0;
    bool ok;
    if (fault && fault->kind == FaultKind::kReportShort) {
        rec.scripted = true;
        // A scratch buffer takes the whole read, so the surplus leaves the port without touching
        // the caller's memory. With n 8, all 8 bytes arriving and a count of 3, three are copied
        // and five are gone.
        std::vector<std::uint8_t> all(n);
        ok = nemlo::serial_port().read(device->port, all.data(), n, got, device->timeouts);
        got = std::min(got, fault->count);
        std::copy_n(all.begin(), got, out);
    } else {
        std::uint32_t want = n;
        if (fault && fault->kind == FaultKind::kStopShort) {
            rec.scripted = true;
            // Asking the port for less leaves the rest queued: with n 8 and a count of 3, the next
            // read starts at the fourth byte.
            want = std::min(n, fault->count);
        }
        ok = nemlo::serial_port().read(device->port, out, want, got, device->timeouts);
    }
    *received = got;
    rec.count = got;
    record_data(rec, out, got);
    // The backend's own outcome is returned, whether or not the count was shortened.
    return call.result(ok);
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_WriteFile(FtHandle handle, const void* buffer, std::uint32_t n,
                                                           std::uint32_t* written, void* overlapped) noexcept {
    Call call("FT_W32_WriteFile", handle);
    FtDoubleCall& rec = call.rec();
    rec.requested = n;
    rec.count_null = written == nullptr;
    rec.overlapped_null = overlapped == nullptr;
    // Recorded before any check, so a write that fails still shows the bytes it was given, with a
    // count of 0.
    record_data(rec, buffer, n);
    if (written != nullptr) *written = 0;
    if (call.fails() || written == nullptr) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    if (!device) return call.result(false);
    if (n != 0 && buffer == nullptr) return call.result(false);

    const std::optional<Fault> fault = call.fault();
    std::uint32_t want = n;
    if (fault && fault->kind == FaultKind::kStopShort) want = std::min(n, fault->count);
    // kFail has already returned above, so a fault here is one of the short kinds.
    if (fault) rec.scripted = true;
    std::uint32_t done = 0;
    const bool ok = nemlo::serial_port().write(device->port, static_cast<const std::uint8_t*>(buffer), want, done);
    // Applied after the write: of 10 bytes sent with a count of 4, the port got all 10 and the
    // caller is told 4.
    if (fault && fault->kind == FaultKind::kReportShort) done = std::min(done, fault->count);
    *written = done;
    rec.count = done;
    return call.result(ok);
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_GetCommState(FtHandle handle, Dcb* dcb) noexcept {
    Call call("FT_W32_GetCommState", handle);
    if (call.fails() || dcb == nullptr) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    if (!device || !nemlo::serial_port().get_state(device->port, *dcb)) return call.result(false);
    // Replaces the port's parity, since SetCommState gives the port no parity whatever was asked
    // for.
    if (device->parity) dcb->Parity = *device->parity;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        // Comes last, so it overrides the whole record, the kept parity included.
        if (s.reported_state) *dcb = *s.reported_state;
    }
    call.rec().dcb = *dcb;
    return call.result(true);
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetCommState(FtHandle handle, Dcb* dcb) noexcept {
    Call call("FT_W32_SetCommState", handle);
    // Taken before the parity is changed below, so the record shows what the caller asked for.
    if (dcb != nullptr) call.rec().dcb = *dcb;
    if (call.fails() || dcb == nullptr) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    if (!device) return call.result(false);
    Dcb line = *dcb;
    // A pseudo-terminal carries no parity bit: Linux drops PARENB, and
    // glibc's tcsetattr then reports EINVAL whenever the rate is unchanged.
    // Wine's serial driver calls tcsetattr too, so a COM port it maps onto
    // a pseudo-terminal fails the same way. The bridge frames the bytes
    // itself; the parity asked for is kept here and reported back, as the
    // vendor's driver would.
    line.Parity = nemlo::kNoParity;
    if (!nemlo::serial_port().set_state(device->port, line)) return call.result(false);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Looked up again because device is only a copy and another thread may have closed the handle
    // while the backend worked.
    const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == s.handles.end()) return call.result(false);
    // Reached only after the backend accepted the settings, so a failed call keeps the earlier
    // parity.
    it->second.parity = dcb->Parity;
    return call.result(true);
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetCommTimeouts(FtHandle handle,
                                                                 CommTimeouts* timeouts) noexcept {
    Call call("FT_W32_SetCommTimeouts", handle);
    if (timeouts != nullptr) call.rec().timeouts = *timeouts;
    if (call.fails() || timeouts == nullptr) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    // Kept for the reads here; also handed on, for a backend whose driver
    // keeps them itself.
    if (!device || !nemlo::serial_port().set_timeouts(device->port, *timeouts)) return call.result(false);
    State& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == s.handles.end()) return call.result(false);
    // Applies to reads that start later; a read already past its lookup keeps the values it
    // copied.
    it->second.timeouts = *timeouts;
    return call.result(true);
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetupComm(FtHandle handle, std::uint32_t in_queue,
                                                           std::uint32_t out_queue) noexcept {
    Call call("FT_W32_SetupComm", handle);
    call.rec().in_queue = in_queue;
    call.rec().out_queue = out_queue;
    if (call.fails()) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    // The handle test short-circuits, so an unknown handle never reaches the backend.
    return call.result(device && nemlo::serial_port().setup_queues(device->port, in_queue, out_queue));
}

FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_PurgeComm(FtHandle handle, std::uint32_t flags) noexcept {
    Call call("FT_W32_PurgeComm", handle);
    // Recorded before the flags are masked below, so tests see the abort flags on Windows too.
    call.rec().purge_flags = flags;
    if (call.fails()) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
#if defined(_WIN32)
    // The vendor's abort flags cancel pending transfers and keep the bytes
    // in the bridge's buffers. Wine's PurgeComm flushes the line for them
    // too, which drops a request the sensor has not read yet when the next
    // one follows at once: only the clear flags go on to the port.
    flags &= nemlo::kPurgeTxClear | nemlo::kPurgeRxClear;
    // With only abort flags nothing is left for the port, so the call succeeds for any open
    // handle.
    if (flags == 0) return call.result(device.has_value());
#endif
    return call.result(device && nemlo::serial_port().purge(device->port, flags));
}

#if !defined(FTDOUBLE_WITHOUT_SET_COMM_MASK)
FTDOUBLE_API std::int32_t NEMLO_D2XX_CALL FT_W32_SetCommMask(FtHandle handle, std::uint32_t mask) noexcept {
    Call call("FT_W32_SetCommMask", handle);
    call.rec().event_mask = mask;
    if (call.fails()) return call.result(false);
    const std::optional<OpenDevice> device = device_of(handle);
    return call.result(device && nemlo::serial_port().set_event_mask(device->port, mask));
}
#endif

FTDOUBLE_API void ftdouble_reset() noexcept {
    State& s = state();
    std::map<std::uintptr_t, OpenDevice> open;
    {
        std::lock_guard lock(s.mutex);
        // Taken out under the lock and closed after it is released, since closing goes to the
        // backend. next_handle is left alone, so old handles stay unknown.
        open.swap(s.handles);
        s.devices.clear();
        s.faults.clear();
        s.counts.clear();
        s.calls.clear();
        s.latency_ms = 0;
        s.reported_state.reset();
    }
    for (const auto& [value, device] : open) (void)nemlo::serial_port().close(device.port);
}

FTDOUBLE_API std::int32_t ftdouble_add_device(const char* description, const char* port_path) noexcept {
    if (description == nullptr || port_path == nullptr) return 0;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // emplace does not overwrite, so the first path registered under a description stays. The port
    // is not opened until CreateFile asks for it.
    return s.devices.emplace(description, port_path).second ? 1 : 0;
}

FTDOUBLE_API std::int32_t ftdouble_fail_call(const char* function, std::uint32_t nth) noexcept {
    return add_fault(function, nth, {FaultKind::kFail, 0});
}

FTDOUBLE_API std::int32_t ftdouble_report_short(const char* function, std::uint32_t nth,
                                                std::uint32_t count) noexcept {
    return add_fault(function, nth, {FaultKind::kReportShort, count});
}

FTDOUBLE_API std::int32_t ftdouble_stop_short(const char* function, std::uint32_t nth,
                                              std::uint32_t count) noexcept {
    return add_fault(function, nth, {FaultKind::kStopShort, count});
}

FTDOUBLE_API void ftdouble_set_latency_ms(std::uint32_t ms) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.latency_ms = ms;
}

FTDOUBLE_API void ftdouble_set_reported_state(const Dcb* dcb) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (dcb != nullptr) {
        // Copied, so the caller's record need not outlive this call.
        s.reported_state = *dcb;
    } else {
        s.reported_state.reset();
    }
}

FTDOUBLE_API std::size_t ftdouble_call_count() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls.size();
}

FTDOUBLE_API std::int32_t ftdouble_get_call(std::size_t index, FtDoubleCall* call) noexcept {
    if (call == nullptr) return 0;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // An index past the end returns 0 and leaves *call untouched, which lets a caller loop until 0
    // without asking for the count.
    if (index >= s.calls.size()) return 0;
    *call = s.calls[index];
    return 1;
}

FTDOUBLE_API std::size_t ftdouble_open_handles() noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.handles.size();
}

}  // extern "C"
