#include "port/d2xx/d2xx_port.h"

#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "os/clock.h"

namespace nemlo {

Handle D2xxPort::open(const OpenRequest& request) noexcept {
    return ft_.create_file(request.name, request.access, request.share, nullptr, request.creation, request.flags,
                           nullptr);
}

bool D2xxPort::close(Handle h) noexcept { return ft_.close_handle(h) != 0; }

bool D2xxPort::get_state(Handle h, Dcb& dcb) noexcept { return ft_.get_comm_state(h, &dcb) != 0; }

// The vendor declares the record arguments writable; it gets a copy, so
// the caller's stays as it was.
bool D2xxPort::set_state(Handle h, const Dcb& dcb) noexcept {
    Dcb copy = dcb;
    return ft_.set_comm_state(h, &copy) != 0;
}

bool D2xxPort::set_timeouts(Handle h, const CommTimeouts& timeouts) noexcept {
    CommTimeouts copy = timeouts;
    return ft_.set_comm_timeouts(h, &copy) != 0;
}

bool D2xxPort::setup_queues(Handle h, std::uint32_t in_queue, std::uint32_t out_queue) noexcept {
    return ft_.setup_comm(h, in_queue, out_queue) != 0;
}

bool D2xxPort::purge(Handle h, std::uint32_t flags) noexcept { return ft_.purge_comm(h, flags) != 0; }

bool D2xxPort::set_event_mask(Handle h, std::uint32_t mask) noexcept { return ft_.set_comm_mask(h, mask) != 0; }

bool D2xxPort::escape(Handle, std::uint32_t) noexcept { return false; }

bool D2xxPort::write(Handle h, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept {
    return ft_.write_file(h, bytes, n, &written, nullptr) != 0;
}

bool D2xxPort::read(Handle h, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                    const CommTimeouts&) noexcept {
    return ft_.read_file(h, buffer, n, &received, nullptr) != 0;
}

void D2xxPort::sleep_ms(std::uint32_t ms) noexcept { pause_ms(ms); }

void D2xxPort::pause(Handle h, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept {
    std::int64_t wire = 0;
    Dcb dcb{};
    if (wire_bits != 0 && ft_.get_comm_state(h, &dcb) != 0) wire = line_time_ns(wire_bits, dcb.BaudRate);
    chain.pause_ns(static_cast<std::int64_t>(ms) * kNsPerMs, wire);
}

std::vector<UsbBridge> D2xxPort::bridges() const {
    std::vector<UsbBridge> bridges;
    d2xx::Dword count = 0;
    if (listing_.create_device_info_list == nullptr || listing_.get_device_info_detail == nullptr ||
        listing_.create_device_info_list(&count) != 0) {
        return bridges;
    }
    for (d2xx::Dword i = 0; i < count; ++i) {
        d2xx::Dword flags = 0, type = 0, id = 0, location = 0;
        // The vendor's fields are 16 and 64 bytes; the rest is margin.
        std::array<char, 256> serial{};
        std::array<char, 256> description{};
        d2xx::FtHandle handle = nullptr;
        if (listing_.get_device_info_detail(i, &flags, &type, &id, &location, serial.data(), description.data(),
                                            &handle) != 0) {
            continue;
        }
        serial.back() = '\0';
        description.back() = '\0';
        UsbBridge bridge{description.data(), std::nullopt, std::nullopt, std::nullopt};
        if (serial[0] != '\0') bridge.serial = serial.data();
        char text[16];
        std::snprintf(text, sizeof text, "%04x:%04x", id >> 16, id & 0xFFFFu);
        bridge.id = text;
        bridges.push_back(std::move(bridge));
    }
    return bridges;
}

namespace d2xx {
namespace {

template <typename Fn>
bool resolve(Library library, const char* name, Fn& out) noexcept {
    const Symbol symbol = find_symbol(library, name);
    if (symbol == nullptr) return false;
    out = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

void resolve_listing(Library library, Listing& listing) noexcept {
    Listing l{};
    if (!resolve(library, "FT_CreateDeviceInfoList", l.create_device_info_list)) l.create_device_info_list = nullptr;
    if (!resolve(library, "FT_GetDeviceInfoDetail", l.get_device_info_detail)) l.get_device_info_detail = nullptr;
    listing = l;
}

bool resolve_functions(Library library, Functions& functions) noexcept {
    Functions f{};
    const bool all =
        resolve(library, "FT_W32_CreateFile", f.create_file) &&
        resolve(library, "FT_W32_CloseHandle", f.close_handle) && resolve(library, "FT_W32_ReadFile", f.read_file) &&
        resolve(library, "FT_W32_WriteFile", f.write_file) &&
        resolve(library, "FT_W32_GetCommState", f.get_comm_state) &&
        resolve(library, "FT_W32_SetCommState", f.set_comm_state) &&
        resolve(library, "FT_W32_SetCommTimeouts", f.set_comm_timeouts) &&
        resolve(library, "FT_W32_SetupComm", f.setup_comm) && resolve(library, "FT_W32_PurgeComm", f.purge_comm) &&
        resolve(library, "FT_W32_SetCommMask", f.set_comm_mask);
    if (!all) return false;
    functions = f;
    return true;
}

// Runs once, under the guard of the function-local static, so several
// threads asking at once load the library once and all see the result.
D2xxPort* vendor_port() noexcept {
    static D2xxPort* const port = []() noexcept -> D2xxPort* {
        Functions functions{};
        const Library library = open_vendor_library();
        // A library without all ten functions is not used, but stays
        // loaded: unloading a vendor's library whose threads may have
        // started is not worth the risk.
        if (!resolve_functions(library, functions)) return nullptr;
        Listing listing{};
        resolve_listing(library, listing);
        static D2xxPort d2xx_port{functions, listing};
        return &d2xx_port;
    }();
    return port;
}

}  // namespace d2xx

}  // namespace nemlo
