// nemlo.hpp: a header-only C++17 face of the Nemlo driver library.
//
// It calls the 30 C functions of Nemlo.h and those of NemloExt.h (the
// extension interface: why the last call failed, the port list, a quiet-line
// check) and nothing else, and adds no state
// of its own: the same exchanges, the same process-wide lock, the same
// time-outs. What it adds is ownership and values:
//
//   - SerialConnection and UsbConnection own one open connection (a serial
//     port, or an FTDI bridge by its description). They are move-only and
//     close the connection in their destructor; a moved-from connection is
//     empty and closes nothing. native_handle() gives the DeviceHandle for
//     the C functions, release() gives it up without closing.
//   - Every operation is a member. An operation that yields a value returns
//     std::optional<T>: the value on success, std::nullopt on failure. An
//     operation that yields nothing returns bool: true on success. Why the
//     calling thread's last call failed: nemlo::last_error() and
//     nemlo::describe_last_error().
//     Nothing here throws, except std::bad_alloc from the std::vector
//     results; no exception ever passes through the C functions.
//   - A failure leaves the caller's objects as they were: results are only
//     returned, never written through caller-owned storage.
//   - An empty connection (default-constructed, moved from, released or
//     closed) fails every operation at once, without calling the library.
//
//   if (auto sensor = nemlo::SerialConnection::open("/dev/ttyUSB0", 9600)) {
//       if (auto value = sensor->measure(1)) std::printf("%u\n", *value);
//   }   // closed here
#ifndef NEMLO_HPP
#define NEMLO_HPP

// Below C++17 the header stops at one message instead of a page of errors
// about std::optional: the missing include ends the compilation at once.
// C and older C++ use Nemlo.h alone.
#if defined(_MSVC_LANG) ? _MSVC_LANG < 201703L : !defined(__cplusplus) || __cplusplus < 201703L
#  error "nemlo.hpp needs C++17 or later (-std=c++17, /std:c++17); C and older C++ include Nemlo.h"
#  include <nemlo.hpp needs C++17>
#endif

#include <Nemlo.h>
#include <NemloExt.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nemlo {

// ---- ParameterCode --------------------------------------------------------

// The packed code of the ParameterCode operations: bits 0-7 the first
// parameter index, bits 8-15 the byte count (1 to 4 for those operations).
constexpr std::int32_t parameter_code(std::uint8_t first, std::uint8_t count) noexcept {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(count) << 8) | first);
}
// The first parameter index of a code (bits 0-7).
constexpr std::uint8_t first_index(std::int32_t code) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) & 0xFFu);
}
// The byte count of a code (bits 8-15).
constexpr std::uint8_t byte_count(std::int32_t code) noexcept {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(code) >> 8) & 0xFFu);
}

// ---- Hello ------------------------------------------------------------------

// The sensor's answer to hello: the eight decoded bytes d0..d7, with the
// 16-bit fields little-endian (word0 = d2 | d3 << 8, and so on). What the
// fields mean lies in the sensor.
struct Hello {
    std::uint8_t byte0 = 0;   // d0
    std::uint8_t byte1 = 0;   // d1
    std::uint16_t word0 = 0;  // d2, d3
    std::uint16_t word1 = 0;  // d4, d5
    std::uint16_t word2 = 0;  // d6, d7

    // d0..d7 in the order the sensor sent them.
    constexpr std::array<std::uint8_t, 8> bytes() const noexcept {
        return {byte0,
                byte1,
                static_cast<std::uint8_t>(word0 & 0xFFu),
                static_cast<std::uint8_t>(word0 >> 8),
                static_cast<std::uint8_t>(word1 & 0xFFu),
                static_cast<std::uint8_t>(word1 >> 8),
                static_cast<std::uint8_t>(word2 & 0xFFu),
                static_cast<std::uint8_t>(word2 >> 8)};
    }
    friend constexpr bool operator==(const Hello& a, const Hello& b) noexcept {
        return a.byte0 == b.byte0 && a.byte1 == b.byte1 && a.word0 == b.word0 && a.word1 == b.word1 &&
               a.word2 == b.word2;
    }
    friend constexpr bool operator!=(const Hello& a, const Hello& b) noexcept { return !(a == b); }
};

// ---- The two families -------------------------------------------------------

namespace detail {

// One family's functions under one set of names; NEMLO_HPP_FAMILY_ writes
// both, from the prefix of their exported names.
// clang-format off
#define NEMLO_HPP_FAMILY_(Name, prefix, ext_prefix)                                                                         \
    struct Name {                                                                                                 \
        static std::int32_t open(const char* n, std::uint32_t b, DeviceHandle* h) noexcept {                     \
            return prefix##OpenPort(n, b, h);                                                                     \
        }                                                                                                         \
        static std::int32_t close(DeviceHandle h) noexcept { return prefix##ClosePort(h); }                       \
        static std::int32_t hello(DeviceHandle h, std::int32_t a, HelloRecord* r) noexcept {                      \
            return prefix##HelloCmd(h, a, r);                                                                     \
        }                                                                                                         \
        static std::int32_t measure(DeviceHandle h, std::int32_t a, std::uint16_t* v) noexcept {                 \
            return prefix##Measure(h, a, v);                                                                      \
        }                                                                                                         \
        static std::int32_t lock_result(DeviceHandle h, std::int32_t a) noexcept { return prefix##LockResult(h, a); } \
        static std::int32_t start_stream(DeviceHandle h, std::int32_t a) noexcept {                               \
            return prefix##StartStream(h, a);                                                                     \
        }                                                                                                         \
        static std::int32_t stop_stream(DeviceHandle h, std::int32_t a) noexcept { return prefix##StopStream(h, a); } \
        static std::int32_t stream_measure(DeviceHandle h, std::uint16_t* v) noexcept {                           \
            return prefix##GetStreamMeasure(h, v);                                                                \
        }                                                                                                         \
        static std::int32_t read_parameter(DeviceHandle h, std::int32_t a, std::int32_t c, std::int32_t* v) noexcept { \
            return prefix##ReadParameter(h, a, c, v);                                                             \
        }                                                                                                         \
        static std::int32_t write_parameter(DeviceHandle h, std::int32_t a, std::int32_t c, std::int32_t v) noexcept { \
            return prefix##WriteParameter(h, a, c, v);                                                            \
        }                                                                                                         \
        static std::int32_t read_parameters(DeviceHandle h, std::int32_t a, std::int32_t f, std::int32_t n,       \
                                            std::uint8_t* d) noexcept {                                           \
            return prefix##ReadCustomParameter(h, a, f, n, d);                                                    \
        }                                                                                                         \
        static std::int32_t write_parameters(DeviceHandle h, std::int32_t a, std::int32_t f, std::int32_t n,      \
                                             const std::uint8_t* d) noexcept {                                    \
            return prefix##WriteCustomParameter(h, a, f, n, d);                                                   \
        }                                                                                                         \
        static std::int32_t save_to_flash(DeviceHandle h, std::int32_t a) noexcept { return prefix##FlushToFlash(h, a); } \
        static std::int32_t restore_from_flash(DeviceHandle h, std::int32_t a) noexcept {                         \
            return prefix##RestoreFromFlash(h, a);                                                                \
        }                                                                                                         \
        static std::int32_t custom_command(DeviceHandle h, const std::uint8_t* q, std::uint32_t n, std::uint8_t* r, \
                                           std::uint32_t* m) noexcept {                                           \
            return prefix##CustomCmd(h, q, n, r, m);                                                              \
        }                                                                                                         \
        static std::int32_t wait_quiet(DeviceHandle h, std::uint32_t q, std::uint32_t l, std::uint32_t* d) noexcept { \
            return ext_prefix##WaitQuiet(h, q, l, d);                                                             \
        }                                                                                                         \
    }

// clang-format on
NEMLO_HPP_FAMILY_(SerialFamily, Nemlo_, NemloExt_);
NEMLO_HPP_FAMILY_(UsbFamily, Nemlo_FTDI_, NemloExt_FTDI_);
#undef NEMLO_HPP_FAMILY_

}  // namespace detail

// One open connection of one family (see SerialConnection, UsbConnection).
template <class Family>
class Connection {
public:
    // The most bytes one raw command reads back through this header.
    static constexpr std::uint32_t kMaxReplyLength = 65536;

    // Opens a connection: a serial port by its name ("/dev/ttyUSB0",
    // "\\\\.\\COM3"), or a USB bridge by its description ("FT232R USB UART").
    [[nodiscard]] static std::optional<Connection> open(const char* name, std::uint32_t baud) noexcept {
        if (name == nullptr) return std::nullopt;
        DeviceHandle handle = nullptr;
        if (Family::open(name, baud, &handle) != 1) return std::nullopt;
        return Connection(handle);
    }
    [[nodiscard]] static std::optional<Connection> open(const std::string& name, std::uint32_t baud) noexcept {
        return open(name.c_str(), baud);
    }

    // An empty connection.
    Connection() noexcept = default;
    // Takes over a handle opened through the C functions of this family.
    explicit Connection(DeviceHandle handle) noexcept : handle_(handle) {}
    ~Connection() { close(); }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : handle_(other.release()) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }

    bool is_open() const noexcept { return handle_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    // The handle for the C functions; null when empty. Still owned here.
    DeviceHandle native_handle() const noexcept { return handle_; }
    // Gives the handle up: the caller closes it. The connection is empty.
    [[nodiscard]] DeviceHandle release() noexcept {
        DeviceHandle handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Closes the connection now; false when it was empty.
    bool close() noexcept {
        if (!is_open()) return false;
        return Family::close(release()) == 1;
    }

    // Hello: the sensor's identification record.
    [[nodiscard]] std::optional<Hello> hello(std::int32_t address) const noexcept {
        HelloRecord record{};
        if (!is_open() || Family::hello(handle_, address, &record) != 1) return std::nullopt;
        return Hello{record.byte0, record.byte1, record.word0, record.word1, record.word2};
    }

    // One measurement.
    [[nodiscard]] std::optional<std::uint16_t> measure(std::int32_t address) const noexcept {
        std::uint16_t value = 0;
        if (!is_open() || Family::measure(handle_, address, &value) != 1) return std::nullopt;
        return value;
    }

    // Lock result, start stream, stop stream: requests with no reply.
    [[nodiscard]] bool lock_result(std::int32_t address) const noexcept {
        return is_open() && Family::lock_result(handle_, address) == 1;
    }
    [[nodiscard]] bool start_stream(std::int32_t address) const noexcept {
        return is_open() && Family::start_stream(handle_, address) == 1;
    }
    [[nodiscard]] bool stop_stream(std::int32_t address) const noexcept {
        return is_open() && Family::stop_stream(handle_, address) == 1;
    }

    // The next result of a running stream (nothing is sent).
    [[nodiscard]] std::optional<std::uint16_t> stream_measure() const noexcept {
        std::uint16_t value = 0;
        if (!is_open() || Family::stream_measure(handle_, &value) != 1) return std::nullopt;
        return value;
    }

    // The 1 to 4 parameter bytes a ParameterCode names, first byte in bits 0-7.
    [[nodiscard]] std::optional<std::uint32_t> read_parameter(std::int32_t address, std::int32_t code) const noexcept {
        std::int32_t value = 0;
        if (!is_open() || Family::read_parameter(handle_, address, code, &value) != 1) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }
    // Writes the 1 to 4 low bytes of value (first byte from bits 0-7).
    [[nodiscard]] bool write_parameter(std::int32_t address, std::int32_t code, std::uint32_t value) const noexcept {
        return is_open() && Family::write_parameter(handle_, address, code, static_cast<std::int32_t>(value)) == 1;
    }

    // A run of 1 to 255 parameter bytes from index first on (an index past
    // 255 wraps around to 0). Other counts fail without an exchange.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> read_parameters(std::int32_t address, std::uint8_t first,
                                                                           std::size_t count) const {
        std::array<std::uint8_t, 255> bytes{};
        if (!is_open() || count < 1 || count > bytes.size() ||
            Family::read_parameters(handle_, address, first, static_cast<std::int32_t>(count), bytes.data()) != 1) {
            return std::nullopt;
        }
        return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    }
    // Writes 1 to 255 bytes from index first on, last byte first. A failure
    // part way leaves the upper part of the run written.
    [[nodiscard]] bool write_parameters(std::int32_t address, std::uint8_t first,
                                        const std::vector<std::uint8_t>& bytes) const noexcept {
        return write_parameters(address, first, bytes.data(), bytes.size());
    }
    [[nodiscard]] bool write_parameters(std::int32_t address, std::uint8_t first, const std::uint8_t* bytes,
                                        std::size_t count) const noexcept {
        return is_open() && bytes != nullptr && count >= 1 && count <= 255 &&
               Family::write_parameters(handle_, address, first, static_cast<std::int32_t>(count), bytes) == 1;
    }

    // Flash: save the parameters (acknowledged 0xAA) or restore them (0x69).
    [[nodiscard]] bool save_to_flash(std::int32_t address) const noexcept {
        return is_open() && Family::save_to_flash(handle_, address) == 1;
    }
    [[nodiscard]] bool restore_from_flash(std::int32_t address) const noexcept {
        return is_open() && Family::restore_from_flash(handle_, address) == 1;
    }

    // Sends request as it is and reads back up to reply_length bytes (none
    // when 0). The serial family returns what arrived, possibly fewer bytes
    // or none; the USB family fails unless all of them arrived.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> custom_command(const std::vector<std::uint8_t>& request,
                                                                          std::uint32_t reply_length) const {
        if (!is_open() || request.size() > UINT32_MAX || reply_length > kMaxReplyLength) return std::nullopt;
        static constexpr std::uint8_t kNothing = 0;
        const std::uint8_t* bytes = request.empty() ? &kNothing : request.data();
        const auto length = static_cast<std::uint32_t>(request.size());
        std::vector<std::uint8_t> reply(reply_length);
        std::uint32_t received = reply_length;
        const bool read = reply_length > 0;
        if (Family::custom_command(handle_, bytes, length, read ? reply.data() : nullptr, read ? &received : nullptr) !=
            1) {
            return std::nullopt;
        }
        reply.resize(received);
        return reply;
    }

    // Whether the line is quiet: what arrives is read and dropped until
    // nothing has come for `quiet_ms` (0: the library's own window for the
    // line), for at most `limit_ms`. Before a first request, and after a
    // failed one with NEMLOEXT_LATE_REPLY_MS, so a stream another program
    // left running or a late reply is never taken for an answer.
    [[nodiscard]] bool wait_quiet(std::uint32_t quiet_ms = 0, std::uint32_t limit_ms = 1000) const noexcept {
        std::uint32_t dropped = 0;
        return handle_ != nullptr && Family::wait_quiet(handle_, quiet_ms, limit_ms, &dropped) == 1;
    }

private:
    DeviceHandle handle_ = nullptr;
};

// ---- Why the last call failed, and the ports ---------------------------------

// The calling thread's last failure, or nullopt when its last call of the
// library succeeded.
inline std::optional<NemloExtError> last_error() noexcept {
    NemloExtError error{};
    if (NemloExt_LastError(&error) != 1) return std::nullopt;
    return error;
}

// The same in words ("no reply (0 of 4 bytes)"); empty when nothing failed.
inline std::string describe_last_error() {
    char text[256] = "";
    if (NemloExt_DescribeError(nullptr, text, sizeof text) != 1) return {};
    return text;
}

// The serial ports, then the USB bridges in the order an open searches them.
inline std::vector<NemloExtPort> list_ports() {
    std::uint32_t count = 0;
    if (NemloExt_ListPorts(nullptr, 0, &count) != 1) return {};
    std::vector<NemloExtPort> ports(count);
    if (NemloExt_ListPorts(ports.data(), count, &count) != 1) return {};
    ports.resize(count < ports.size() ? count : ports.size());
    return ports;
}

// A sensor on a serial port of the host (the Nemlo_* functions).
using SerialConnection = Connection<detail::SerialFamily>;
// A sensor behind an FTDI USB-to-serial bridge (the Nemlo_FTDI_* functions).
using UsbConnection = Connection<detail::UsbFamily>;

}  // namespace nemlo

#endif  // NEMLO_HPP
