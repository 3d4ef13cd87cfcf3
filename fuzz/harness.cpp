/*
 * Turns one fuzz input into one call of a serial or USB operation and judges the result, the
 * memory written and the port traffic by rules worked out here. run_one draws the operation,
 * handle, null mask and fill byte from a Script. A Run method then draws the remaining arguments,
 * calls through the family's function table and reports each broken rule through violation. The
 * same Script is handed to the ScriptedPort. The order and width of the draws are therefore the
 * input format: changing either changes what an existing input means.
 */
#include "harness.h"

#include <cstring>
#include <memory>

#include "guarded_buffer.h"
#include "lock_probe.h"
#include "scripted_port.h"
#include "serial/operations.h"
#include "usb/operations.h"

namespace nemlo::fuzz {
namespace {

// A family's operations, in the order of the operation list: the index of
// an input's operation is its row, plus the row count for the USB family.
enum class Kind {
// The operation list applies the macro it is given to each of its rows. Here it keeps just the
// name, so the enumerators count from 0 in row order, which the cast in run_one relies on.
#define NEMLO_FUZZ_KIND(name, Export, parameters, arguments) name,
    NEMLO_OPERATIONS(NEMLO_FUZZ_KIND)
#undef NEMLO_FUZZ_KIND
};
inline constexpr int kKinds = NEMLO_OPERATION_COUNT;
// run_one splits an index with kKinds and looks it up in kNames, so the published count has to be
// exactly two families of rows. A new row without a matching count stops the build here.
static_assert(kOperationCount == 2 * kKinds);

// Both families share every signature, so one table reaches either.
struct Family {
    // Selects the rules that differ between the families, such as null handles, DTR and RTS levels
    // and the raw command's reply length.
    bool usb;
// The member types come from the serial functions. A USB function whose signature drifts away no
// longer initialises its member in kUsb, so the mismatch shows at compile time.
#define NEMLO_FUZZ_MEMBER(name, Export, parameters, arguments) decltype(&serial::name) name;
    NEMLO_OPERATIONS(NEMLO_FUZZ_MEMBER)
#undef NEMLO_FUZZ_MEMBER
};

#define NEMLO_FUZZ_SERIAL(name, Export, parameters, arguments) &serial::name,
#define NEMLO_FUZZ_USB(name, Export, parameters, arguments) &usb::name,
// Initialisation is by position: the flag first, then the function pointers in the same row order
// as the members.
constexpr Family kSerial{false, NEMLO_OPERATIONS(NEMLO_FUZZ_SERIAL)};
constexpr Family kUsb{true, NEMLO_OPERATIONS(NEMLO_FUZZ_USB)};
#undef NEMLO_FUZZ_SERIAL
#undef NEMLO_FUZZ_USB

// Builds the reported names by joining string literals, for example "serial_hello". In kNames the
// serial half comes first and the USB half second, matching the index split in run_one.
#define NEMLO_FUZZ_SERIAL_NAME(name, Export, parameters, arguments) "serial_" #name,
#define NEMLO_FUZZ_USB_NAME(name, Export, parameters, arguments) "usb_" #name,
constexpr const char* kNames[kOperationCount] = {NEMLO_OPERATIONS(NEMLO_FUZZ_SERIAL_NAME)
                                                     NEMLO_OPERATIONS(NEMLO_FUZZ_USB_NAME)};
#undef NEMLO_FUZZ_SERIAL_NAME
#undef NEMLO_FUZZ_USB_NAME

// The handle the harness hands to the operations that take one.
Handle given_handle() noexcept { return reinterpret_cast<Handle>(std::uintptr_t{0x5EED}); }
// All ones in 32 bits. With 64-bit pointers this differs from the pointer-wide all-ones value, so
// it is a case of its own; Run::open counts it as "no device" for USB alone.
Handle handle_0xffffffff() noexcept { return reinterpret_cast<Handle>(std::uintptr_t{0xFFFFFFFFu}); }

// Mostly the given handle; also all-ones, 0, the vendor's 32-bit "no
// device" and any value at all.
Handle handle_argument(Script& s) noexcept {
    // Remainders 0 to 3 fall to the default, so half of all byte values give the ordinary handle.
    // For example, 0x0D is 13, remainder 5, which gives null.
    switch (s.byte() % 8u) {
        case 4: return invalid_handle();
        case 5: return nullptr;
        case 6: return handle_0xffffffff();
        case 7: return reinterpret_cast<Handle>(static_cast<std::uintptr_t>(s.u64()));
        default: return given_handle();
    }
}

// A run length as callers get it wrong: 0, 0x100 (0 in its low byte),
// all ones (255 in its low byte), anything.
std::int32_t count_argument(Script& s) noexcept {
    std::uint32_t v;
    switch (s.byte() % 6u) {
        case 1: v = 0; break;
        case 2: v = 0x100; break;
        case 3: v = 0xFFFFFFFFu; break;
        case 4: v = s.u32(); break;
        // Fills the upper 24 bits and draws the low byte: 0x05 gives 0xFFFFFF05, negative as an
        // int32, yet still a run of 5 to code that looks at the low byte.
        case 5: v = 0xFFFFFF00u | s.byte(); break;
        default: v = s.byte(); break;
    }
    return static_cast<std::int32_t>(v);
}

// A ParameterCode: first and count bytes, with or without bits 16-31 set.
std::int32_t code_argument(Script& s) noexcept {
    std::uint32_t v;
    switch (s.byte() % 3u) {
        case 1: v = s.u32(); break;
        case 2: {
            // Each draw gets its own statement because C++ does not fix the order in which the
            // operands of | are evaluated. High 0x1234, first 0x10 and count 0x02 give 0x12340210.
            const std::uint32_t high = s.u16();
            const std::uint32_t first = s.byte();
            v = high << 16 | std::uint32_t{s.byte()} << 8 | first;
            break;
        }
        default: {
            const std::uint32_t first = s.byte();
            v = std::uint32_t{s.byte()} << 8 | first;
            break;
        }
    }
    return static_cast<std::int32_t>(v);
}

// What a sensor's reply means, worked out here independently of the codec.
std::uint8_t data_byte(const std::uint8_t* r) noexcept {
    // A data byte travels as two bytes, low nibble first, and their upper halves are ignored: 0x35
    // then 0x3A gives 0x5 | 0xA0 = 0xA5.
    return static_cast<std::uint8_t>((r[0] & 0x0Fu) | (r[1] & 0x0Fu) << 4);
}

class Check {
public:
    Check(const char* operation) noexcept : operation_(operation) {}
    void operator()(bool ok, const char* what) const noexcept {
        // The message goes through "%s" so that a percent sign in it is never taken as a format.
        if (!ok) violation(operation_, "%s", what);
    }

private:
    // Holds the pointer without copying the text, so the name must outlive the Check. The entries
    // of kNames are string literals and do.
    const char* operation_;
};

// The state of a single call, filled by position in run_one, so the order of the members matters.
// Script and port are references to run_one's locals. The methods share one pattern: draw
// arguments, register the caller's buffers with the port, make the call, then judge refusal,
// success and failure separately.
struct Run {
    const Family& family;
    Kind kind;
    const char* name;
    Script& s;
    ScriptedPort& port;
    Handle handle;
    std::uint8_t pointers;  // bit k: the k-th pointer argument is null
    // First byte of the pattern in the guarded buffers. Drawing it from the input keeps a stray
    // write from matching the old contents on every run.
    std::uint8_t fill;
    Check require;

    // Predicts refusal from the handle alone. A null handle is an ordinary one for the serial
    // family here; close() does not use this, since it expects null to be refused by both
    // families.
    bool handle_refused() const noexcept {
        // USB refuses 0 as well, except for the raw command.
        return is_invalid(handle) || (family.usb && handle == nullptr && kind != Kind::custom_cmd);
    }
    // With pointers at 0b010, null(1) is true and null(0) is false. Bit k follows the order in
    // which a method numbers its pointer arguments; in raw() these are request, reply and length.
    bool null(unsigned k) const noexcept { return (pointers >> k & 1u) != 0; }

    // Refusal has to happen before any port traffic, so arguments must be validated first. Callers
    // check separately what became of the destination.
    void refused(std::int32_t result) const noexcept {
        require(result == 0, "a refused argument did not return 0");
        require(port.calls == 0, "a refused argument reached the port");
    }

    // The last read delivered n bytes: the reply an operation decoded.
    const std::uint8_t* complete_last_read(std::uint32_t n) const noexcept {
        require(!port.reads.empty(), "succeeded without reading a reply");
        const auto& last = port.reads.back();
        // The size must match exactly, at two wire bytes per data byte: 16 for the hello record, 4
        // for a 16-bit value, 2 for an acknowledgement. The pointer returned leads to the port's
        // own record of the read, so the comparison does not depend on what the operation stored.
        require(last.delivered.size() == n, "succeeded on a reply that did not arrive in full");
        return last.delivered.data();
    }

    std::int32_t open();
    std::int32_t close();
    std::int32_t hello();
    std::int32_t value_reply();
    std::int32_t request_only();
    std::int32_t read_parameter();
    std::int32_t write_parameter();
    std::int32_t read_run();
    std::int32_t write_run();
    std::int32_t flash();
    std::int32_t raw();
};

std::int32_t Run::open() {
    // 0 to 32 characters, plus the terminator added below. A drawn byte may itself be zero, so the
    // string the operation sees can be shorter than name_length.
    const std::size_t name_length = s.byte() % 33u;
    std::unique_ptr<char[]> name(new char[name_length + 1]);
    s.bytes(reinterpret_cast<std::uint8_t*>(name.get()), name_length);
    name[name_length] = '\0';
    const std::uint32_t baud = s.u32();
    GuardedBuffer out(sizeof(Handle), fill);
    // Nulls replace the arguments only. The real buffers still exist, so a refused call can be
    // checked for stray writes.
    const char* name_arg = null(0) ? nullptr : name.get();
    Handle* out_arg = null(1) ? nullptr : out.as<Handle>();
    port.add_caller_buffer({name.get(), name_length + 1, false, "name"});
    port.add_caller_buffer({out.data(), out.size(), false, "handle"});

    const std::int32_t result = family.open_port(port, name_arg, baud, out_arg);

    if (name_arg == nullptr || out_arg == nullptr) {
        refused(result);
        require(out.untouched(), "a refused open stored a handle");
        return result;
    }
    require(port.opens == 1, "the port was not opened exactly once");
    require(port.open_name == name.get(), "the port was opened by another name");
    const Handle h = port.open_result;
    const bool no_device = h == nullptr || is_invalid(h) || (family.usb && h == handle_0xffffffff());
    // The open itself is the one call allowed. Configuring or closing a handle that stands for no
    // device would raise the count above 1.
    if (no_device) require(result == 0 && port.calls == 1, "went on after the open found no device");
    require(out.guards_intact(), "wrote around the handle");
    if (result == 1) {
        require(std::memcmp(out.data(), &h, sizeof h) == 0, "stored another handle than the one opened");
        require(port.closed.empty(), "closed the port it reports open");
        require(!family.usb || !port.configuration_failed, "succeeded past a failed configuration step");
        // Comes before the settings are examined, because applied_state says something about this
        // call only once a state was applied.
        require(port.state_applied, "never applied the line settings");
        const Dcb& d = port.applied_state;
        require(d.BaudRate == baud, "applied another rate");
        require(d.ByteSize == 8 && d.Parity == kEvenParity && d.StopBits == kOneStopBit, "applied another framing");
        constexpr std::uint32_t kFlow = dcb_flag::kOutxCtsFlow | dcb_flag::kOutxDsrFlow | dcb_flag::kOutX | dcb_flag::kInX;
        require((d.flags & kFlow) == 0, "left flow control on");
        // Serial ports raise DTR and RTS, bridges leave them down.
        const std::uint32_t line = family.usb ? 0 : 1;
        // Masking isolates the control field and shifting brings it down to a small number,
        // comparable with 1 for serial and 0 for USB.
        require((d.flags & dcb_flag::kDtrControlMask) >> dcb_flag::kDtrControlShift == line, "wrong DTR control");
        require((d.flags & dcb_flag::kRtsControlMask) >> dcb_flag::kRtsControlShift == line, "wrong RTS control");
    } else {
        require(out.untouched(), "a failed open stored a handle");
        // Once a real handle was opened, any later failure must give it back exactly once. Without
        // a device there is nothing to close.
        if (!no_device) require(port.closed.size() == 1, "a failed open left its port open");
    }
    return result;
}

std::int32_t Run::close() {
    const std::int32_t result = family.close_port(port, handle);
    if (handle == nullptr || is_invalid(handle)) {
        refused(result);
    } else {
        // An accepted handle has no permitted failure here: the result must be 1, with a single
        // close recorded.
        require(result == 1, "closing a handle did not return 1");
        require(port.closed.size() == 1, "the handle was not closed exactly once");
    }
    return result;
}

std::int32_t Run::hello() {
    // All 32 bits are drawn, so addresses outside the range of a byte are passed too.
    const auto address = static_cast<std::int32_t>(s.u32());
    GuardedBuffer record(sizeof(HelloRecord), fill);
    port.add_caller_buffer({record.data(), record.size(), true, "record"});
    HelloRecord* arg = null(0) ? nullptr : record.as<HelloRecord>();

    const std::int32_t result = family.hello(port, handle, address, arg);

    if (handle_refused() || arg == nullptr) {
        refused(result);
        require(record.untouched(), "a refused hello wrote its record");
    } else if (result == 1) {
        const std::uint8_t* r = complete_last_read(16);
        std::uint8_t d[8];
        // d[3], for example, comes from r[6] and r[7]. The comparison that follows is on raw
        // memory, so it also fixes the order of the bytes within the record.
        for (unsigned k = 0; k < 8; ++k) d[k] = data_byte(r + 2 * k);
        require(std::memcmp(record.data(), d, sizeof d) == 0, "the record is not d0..d7 of the reply");
        require(record.guards_intact(), "wrote around the record");
    } else {
        // untouched() compares the guards as well as the record, so this branch needs no separate
        // guard check.
        require(record.untouched(), "a failed hello wrote its record");
    }
    return result;
}

// Measure and the stream result: a 16-bit value from four nibble bytes.
std::int32_t Run::value_reply() {
    const bool measure = kind == Kind::measure;
    // The stream result takes no address, and s.u32() is evaluated only for a measurement, so the
    // other kind uses up no input here.
    const auto address = static_cast<std::int32_t>(measure ? s.u32() : 0u);
    GuardedBuffer value(sizeof(std::uint16_t), fill);
    port.add_caller_buffer({value.data(), value.size(), true, "value"});
    auto* arg = null(0) ? nullptr : value.as<std::uint16_t>();

    const std::int32_t result = measure ? family.measure(port, handle, address, arg)
                                        : family.get_stream_measure(port, handle, arg);

    if (handle_refused() || arg == nullptr) {
        refused(result);
        require(value.untouched(), "a refused call wrote its value");
    } else if (result == 1) {
        const std::uint8_t* r = complete_last_read(4);
        // Reply bytes 02 01 04 03 give 0x12 and 0x34 in memory order, which a little-endian
        // machine reads as 0x3412.
        const std::uint8_t expected[2] = {data_byte(r), data_byte(r + 2)};
        require(std::memcmp(value.data(), expected, 2) == 0, "the value is not the reply's");
        require(value.guards_intact(), "wrote around the value");
    } else {
        require(value.untouched(), "a failed call wrote its value");
    }
    return result;
}

std::int32_t Run::request_only() {
    const auto address = static_cast<std::int32_t>(s.u32());
    std::int32_t result;
    switch (kind) {
        case Kind::lock_result: result = family.lock_result(port, handle, address); break;
        case Kind::start_stream: result = family.start_stream(port, handle, address); break;
        // run_one sends just three kinds here, so the default stands for stop_stream. None of them
        // has an output buffer; beyond refusal, the 0-or-1 check in run_one applies.
        default: result = family.stop_stream(port, handle, address); break;
    }
    if (handle_refused()) refused(result);
    return result;
}

std::int32_t Run::read_parameter() {
    const auto address = static_cast<std::int32_t>(s.u32());
    const std::int32_t code = code_argument(s);
    GuardedBuffer value(sizeof(std::int32_t), fill);
    port.add_caller_buffer({value.data(), value.size(), true, "value"});
    auto* arg = null(0) ? nullptr : value.as<std::int32_t>();

    const std::int32_t result = family.read_parameter(port, handle, address, code, arg);

    if (handle_refused() || arg == nullptr) {
        refused(result);
        require(value.untouched(), "a refused parameter read wrote its value");
        return result;
    }
    // Only the guards can be required intact for every outcome from here on, because this
    // operation clears its value even when it fails.
    require(value.guards_intact(), "wrote around the value");
    // Bits 8 to 15 hold the count, so 0x0210 asks for 2 bytes. More than 4 would not fit the
    // 32-bit value, and the bits above 15 play no part.
    const std::uint32_t count = static_cast<std::uint32_t>(code) >> 8 & 0xFFu;
    if (count == 0 || count > 4) {
        refused(result);
        // Unlike a null pointer or a refused handle, a refused count must still set the value to
        // 0, though without touching the port.
        require(*arg == 0, "a refused count left the value uncleared");
    } else if (result == 1) {
        require(port.reads.size() == count, "not one reply per parameter byte");
        // Starts at zero so that bytes not asked for must be zero in the result: a count of 2 with
        // data 0x34 and 0x12 expects 34 12 00 00.
        std::uint8_t expected[4] = {};
        for (std::uint32_t i = 0; i < count; ++i) {
            require(port.reads[i].delivered.size() == 2, "succeeded on a parameter reply that did not arrive in full");
            expected[i] = data_byte(port.reads[i].delivered.data());
        }
        require(std::memcmp(value.data(), expected, 4) == 0, "the value is not the parameter bytes read");
    } else {
        require(*arg == 0, "a failed parameter read left something other than 0");
    }
    return result;
}

std::int32_t Run::write_parameter() {
    const auto address = static_cast<std::int32_t>(s.u32());
    const std::int32_t code = code_argument(s);
    const auto value = static_cast<std::int32_t>(s.u32());

    const std::int32_t result = family.write_parameter(port, handle, address, code, value);

    const std::uint32_t count = static_cast<std::uint32_t>(code) >> 8 & 0xFFu;
    // No buffer is involved, so refusal shows in the return value and the absence of port calls
    // alone.
    if (handle_refused() || count == 0 || count > 4) refused(result);
    return result;
}

std::int32_t Run::read_run() {
    const auto address = static_cast<std::int32_t>(s.u32());
    const auto first = static_cast<std::int32_t>(s.u32());
    const std::int32_t count = count_argument(s);
    // Only the low byte of the count matters: 0x100 gives 0 and must be refused, while -1 gives
    // 255. The buffer has exactly this size, so a write beyond it lands in the guards.
    const std::uint32_t n = static_cast<std::uint32_t>(count) & 0xFFu;
    GuardedBuffer data(n, fill);
    port.add_caller_buffer({data.data(), data.size(), true, "data"});
    std::uint8_t* arg = null(0) ? nullptr : data.data();

    const std::int32_t result = family.read_custom_parameter(port, handle, address, first, count, arg);

    if (handle_refused() || arg == nullptr || n == 0) {
        refused(result);
        require(data.untouched(), "a refused run read wrote its buffer");
    } else if (result == 1) {
        require(port.reads.size() == n, "not one reply per parameter byte");
        for (std::uint32_t i = 0; i < n; ++i) {
            require(port.reads[i].delivered.size() == 2, "succeeded on a parameter reply that did not arrive in full");
            require(data.data()[i] == data_byte(port.reads[i].delivered.data()), "a byte of the run is not the one read");
        }
        require(data.guards_intact(), "wrote past the run");
    } else {
        // The run is all or nothing. If a later byte fails, the bytes already received must not
        // show up in the caller's buffer.
        require(data.untouched(), "a failed run read wrote its buffer");
    }
    return result;
}

std::int32_t Run::write_run() {
    const auto address = static_cast<std::int32_t>(s.u32());
    const auto first = static_cast<std::int32_t>(s.u32());
    const std::int32_t count = count_argument(s);
    const std::uint32_t n = static_cast<std::uint32_t>(count) & 0xFFu;
    // Exactly n bytes on the heap, so reading one more is an address error.
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[n]);
    s.bytes(data.get(), n);
    // A second copy of the data, since a plain heap block has no snapshot to show whether the
    // operation altered its input.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n]);
    if (n != 0) std::memcpy(copy.get(), data.get(), n);
    port.add_caller_buffer({data.get(), n, false, "data"});
    const std::uint8_t* arg = null(0) ? nullptr : data.get();

    const std::int32_t result = family.write_custom_parameter(port, handle, address, first, count, arg);

    require(n == 0 || std::memcmp(data.get(), copy.get(), n) == 0, "changed the bytes it was given to write");
    // The refusal rule matches that of read_run: with a count of 0x100, n is 0 and the port must
    // stay unused.
    if (handle_refused() || arg == nullptr || n == 0) refused(result);
    return result;
}

std::int32_t Run::flash() {
    const auto address = static_cast<std::int32_t>(s.u32());
    const bool save = kind == Kind::flush_to_flash;
    const std::int32_t result =
        save ? family.flush_to_flash(port, handle, address) : family.restore_from_flash(port, handle, address);
    if (handle_refused()) {
        refused(result);
    } else if (result == 1) {
        const std::uint8_t* r = complete_last_read(2);
        // The acknowledgement is 0xAA for a save and 0x69 for a restore; the latter arrives as
        // nibble 9, then 6. A failure is accepted whatever the reply was.
        require(data_byte(r) == (save ? 0xAA : 0x69), "succeeded on a wrong acknowledgement");
    }
    return result;
}

std::int32_t Run::raw() {
    // Lengths run from 0 to 256 inclusive. Drawing 16 bits is what makes 256 reachable, one more
    // than a byte can hold.
    const std::uint32_t request_length = s.u16() % 257u;
    std::unique_ptr<std::uint8_t[]> request(new std::uint8_t[request_length]);
    s.bytes(request.get(), request_length);
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[request_length]);
    if (request_length != 0) std::memcpy(copy.get(), request.get(), request_length);
    const std::uint32_t wanted = s.u16() % 257u;
    GuardedBuffer reply(wanted, fill);
    GuardedBuffer length(sizeof(std::uint32_t), static_cast<std::uint8_t>(fill ^ 0xFFu));
    // The length goes in as the capacity. preset also updates the snapshot, so untouched() later
    // means that it still holds wanted.
    length.preset(&wanted, sizeof wanted);
    port.add_caller_buffer({request.get(), request_length, false, "request"});
    port.add_caller_buffer({reply.data(), reply.size(), true, "reply"});
    port.add_caller_buffer({length.data(), length.size(), false, "reply length"});
    const std::uint8_t* request_arg = null(0) ? nullptr : request.get();
    std::uint8_t* reply_arg = null(1) ? nullptr : reply.data();
    auto* length_arg = null(2) ? nullptr : length.as<std::uint32_t>();

    const std::int32_t result = family.custom_cmd(port, handle, request_arg, request_length, reply_arg, length_arg);

    require(request_length == 0 || std::memcmp(request.get(), copy.get(), request_length) == 0,
            "changed the request it was given");
    // Tests is_invalid directly because a null handle is accepted by the raw command in both
    // families. A null reply or length is no refusal either and is handled further down.
    if (is_invalid(handle) || request_arg == nullptr) {
        refused(result);
        require(reply.untouched() && length.untouched(), "a refused raw command wrote its reply");
        return result;
    }
    require(reply.guards_intact(), "wrote past the reply buffer");
    require(length.guards_intact(), "wrote around the reply length");
    require(port.reads.size() <= 1, "read its reply more than once");
    for (const auto& r : port.reads)
        require(r.buffer == reply.data() && r.wanted == wanted, "did not read the reply length into the reply");
    // The request may still be sent in this case, so port calls are allowed, but no read may
    // follow.
    if (reply_arg == nullptr || length_arg == nullptr) {
        require(port.reads.empty(), "read a reply with nowhere to put it");
        require(reply.untouched() && length.untouched(), "wrote a reply it was not given");
        return result;
    }
    // Straight into the caller's buffer: what came is there, the rest as it was.
    const std::size_t arrived = port.reads.empty() ? 0 : port.reads[0].delivered.size();
    if (arrived != 0)
        require(std::memcmp(reply.data(), port.reads[0].delivered.data(), arrived) == 0, "the reply is not what came");
    require(reply.tail_untouched(arrived), "wrote reply bytes that never came");
    // The families differ on short replies. With 10 bytes wanted and 6 received, serial may return
    // 1 if it stores 6 in the length, while USB must return 0 and leave the length at 10.
    if (family.usb) {
        require(length.untouched(), "the bridge's raw command wrote the reply length");
        if (result == 1) require(port.reads.size() == 1 && arrived == wanted, "succeeded on a short reply");
    } else if (result == 1) {
        require(port.reads.size() == 1, "succeeded without reading its reply");
        require(*length_arg == arrived, "the reply length is not the count received");
    } else {
        require(length.untouched(), "a failed raw command changed the reply length");
    }
    return result;
}

}  // namespace

const char* operation_name(int index) noexcept {
    // Both ends are checked, so a negative or too large index gives "?" instead of reading outside
    // the table.
    return index >= 0 && index < kOperationCount ? kNames[index] : "?";
}

Outcome run_one(const std::uint8_t* data, std::size_t size) noexcept {
    Script s(data, size);
    // With the 15 kinds handled below there are 30 operations: a first byte of 0x2F is 47, index
    // 17, which is row 2 of the USB family.
    const int index = s.byte() % kOperationCount;
    const Family& family = index < kKinds ? kSerial : kUsb;
    const auto kind = static_cast<Kind>(index % kKinds);
    const char* name = kNames[index];
    const Handle handle = handle_argument(s);
    const std::uint8_t pointers = s.byte();
    const std::uint8_t fill = s.byte();

    ScriptedPort port(s, name);
    // Opening takes no handle, so the one drawn above goes unused there and the port is given
    // nothing to compare with.
    if (kind != Kind::open_port) port.expect_handle(handle);
    // Opening and closing are left out of the lock expectation; the other kinds get it before
    // their call is made.
    if (kind != Kind::open_port && kind != Kind::close_port) port.expect_lock_held();
    Run run{family, kind, name, s, port, handle, pointers, fill, Check(name)};

    std::int32_t result = 0;
    // The Run methods allocate buffers and this function is noexcept, so an exception that got out
    // would end the process without naming the operation.
    try {
        // No default: a new row of the operation list without its checks
        // here does not compile (-Wswitch).
        switch (kind) {
            case Kind::open_port: result = run.open(); break;
            case Kind::close_port: result = run.close(); break;
            case Kind::hello: result = run.hello(); break;
            case Kind::measure:
            case Kind::get_stream_measure: result = run.value_reply(); break;
            case Kind::lock_result:
            case Kind::start_stream:
            case Kind::stop_stream: result = run.request_only(); break;
            case Kind::read_parameter: result = run.read_parameter(); break;
            case Kind::write_parameter: result = run.write_parameter(); break;
            case Kind::read_custom_parameter: result = run.read_run(); break;
            case Kind::write_custom_parameter: result = run.write_run(); break;
            case Kind::flush_to_flash:
            case Kind::restore_from_flash: result = run.flash(); break;
            case Kind::custom_cmd: result = run.raw(); break;
        }
    } catch (...) {
        violation(name, "the harness ran out of memory");
    }
    run.require(result == 0 || result == 1, "returned neither 0 nor 1");
    // Applies to every kind and every outcome, refusals included, so a return path that keeps the
    // lock is caught in the run that caused it.
    run.require(port_lock_is_free(), "PortLock still held after the call");
    return {index, result};
}

}  // namespace nemlo::fuzz
