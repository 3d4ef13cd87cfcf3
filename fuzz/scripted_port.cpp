#include "scripted_port.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lock_probe.h"

namespace nemlo::fuzz {
namespace {

// The longest transfer an operation makes from a buffer of its own: the
// six-byte parameter write frame out, the 16-byte hello reply in.
inline constexpr std::uint32_t kLongestOwnFrame = 6;
inline constexpr std::uint32_t kLongestOwnReply = 16;

std::uintptr_t address_of(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

}  // namespace

void violation(const char* operation, const char* format, ...) noexcept {
    std::fprintf(stderr, "nemlo-fuzz: %s: ", operation);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::abort();
}

std::uint8_t ScriptedPort::enter(const char* role, Handle h) noexcept {
    const bool first = calls++ == 0;
    if (!have_expected_) violation(operation_, "%s before any handle was opened", role);
    if (h != expected_) violation(operation_, "%s with handle %p, expected %p", role, h, expected_);
    const std::uint8_t control = script_.byte();
    if (lock_held_ && (first || (control & kProbeLock) != 0) && port_lock_is_free())
        violation(operation_, "%s made without PortLock", role);
    return control;
}

bool ScriptedPort::simple(const char* role, Handle h) noexcept { return (enter(role, h) & kFails) == 0; }

void ScriptedPort::check_transfer(const char* role, const std::uint8_t* p, std::uint32_t n,
                                  bool port_fills) const noexcept {
    if (n == 0) return;
    if (p == nullptr) violation(operation_, "%s of %u bytes with a null buffer", role, n);
    const std::uintptr_t begin = address_of(p);
    const std::uintptr_t end = begin + n;
    for (const auto& b : buffers_) {
        const std::uintptr_t b_begin = address_of(b.begin);
        const std::uintptr_t b_end = b_begin + b.size;
        if (end <= b_begin || begin >= b_end) continue;
        if (begin < b_begin || end > b_end)
            violation(operation_, "%s of %u bytes reaches past the caller's %s (%zu bytes, at offset %td)", role, n,
                      b.name, b.size, static_cast<std::ptrdiff_t>(begin - b_begin));
        if (port_fills && !b.port_may_fill) violation(operation_, "%s fills the caller's input %s", role, b.name);
        return;
    }
    const std::uint32_t longest = port_fills ? kLongestOwnReply : kLongestOwnFrame;
    if (n > longest) violation(operation_, "%s of %u bytes from an operation's own buffer", role, n);
}

Handle ScriptedPort::open(const OpenRequest& request) noexcept {
    ++calls;
    if (++opens != 1) violation(operation_, "open called %d times", opens);
    if (have_expected_) violation(operation_, "open called by an operation on an open handle");
    open_name = request.name;
    const std::uint8_t control = script_.byte();
    Handle h;
    switch (control & 7u) {
        case 1: h = nullptr; break;
        case 2: h = invalid_handle(); break;
        case 3: h = reinterpret_cast<Handle>(std::uintptr_t{0xFFFFFFFFu}); break;
        case 4: h = reinterpret_cast<Handle>(static_cast<std::uintptr_t>(script_.u64())); break;
        default: h = opened_handle(); break;
    }
    open_result = h;
    expect_handle(h);
    return h;
}

bool ScriptedPort::close(Handle h) noexcept {
    const bool ok = simple("close", h);
    closed.push_back(h);
    return ok;
}

bool ScriptedPort::get_state(Handle h, Dcb& dcb) noexcept {
    const std::uint8_t control = enter("get_state", h);
    if ((control & kFails) != 0) {
        configuration_failed = true;
        return false;
    }
    // Whatever the driver reports, bit fields included.
    std::uint8_t raw[sizeof(Dcb)] = {};
    if ((control & 0x02) != 0) script_.bytes(raw, sizeof raw);
    std::memcpy(&dcb, raw, sizeof raw);
    return true;
}

bool ScriptedPort::set_state(Handle h, const Dcb& dcb) noexcept {
    state_applied = true;
    applied_state = dcb;
    const bool ok = simple("set_state", h);
    configuration_failed = configuration_failed || !ok;
    return ok;
}

bool ScriptedPort::set_timeouts(Handle h, const CommTimeouts&) noexcept {
    const bool ok = simple("set_timeouts", h);
    configuration_failed = configuration_failed || !ok;
    return ok;
}

bool ScriptedPort::setup_queues(Handle h, std::uint32_t, std::uint32_t) noexcept {
    const bool ok = simple("setup_queues", h);
    configuration_failed = configuration_failed || !ok;
    return ok;
}

bool ScriptedPort::purge(Handle h, std::uint32_t) noexcept {
    const bool ok = simple("purge", h);
    configuration_failed = configuration_failed || !ok;
    return ok;
}

bool ScriptedPort::set_event_mask(Handle h, std::uint32_t) noexcept {
    const bool ok = simple("set_event_mask", h);
    configuration_failed = configuration_failed || !ok;
    return ok;
}

bool ScriptedPort::escape(Handle h, std::uint32_t) noexcept { return simple("escape", h); }

bool ScriptedPort::write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept {
    const std::uint8_t control = enter("write", h);
    check_transfer("write", bytes, n, false);
    // Platforms report odd counts: none, one short, one too many, all ones,
    // anything; and some leave the count alone when the call fails.
    switch ((control >> 1) & 7u) {
        case 1: written = 0; break;
        case 2: written = n - 1; break;
        case 3: written = n + 1; break;
        case 4: written = 0xFFFFFFFFu; break;
        case 5: written = script_.u32(); break;
        case 6: written = n / 2; break;
        case 7: break;
        default: written = n; break;
    }
    return (control & kFails) == 0;
}

bool ScriptedPort::read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                        const CommTimeouts&) noexcept {
    const std::uint8_t control = enter("read", h);
    check_transfer("read", buffer, n, true);
    std::uint32_t count;
    switch ((control >> 1) & 3u) {
        case 1: count = n != 0 ? n - 1 : 0; break;
        case 2: count = 0; break;
        case 3: count = script_.byte() % (n + 1); break;
        default: count = n; break;
    }
    ReadRecord record{buffer, n, std::vector<std::uint8_t>(count), (control & kFails) == 0};
    script_.bytes(record.delivered.data(), count);
    if (count != 0) std::memcpy(buffer, record.delivered.data(), count);
    received = count;
    const bool ok = record.ok;
    reads.push_back(std::move(record));
    return ok;
}

// No time passes: the operations' pauses are the trace tests' business.
void ScriptedPort::sleep_ms(std::uint32_t) noexcept {}
void ScriptedPort::pause(Handle, PauseChain&, std::uint32_t, std::uint32_t) noexcept {}

}  // namespace nemlo::fuzz
