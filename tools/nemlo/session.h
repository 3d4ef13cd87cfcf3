// One connection to one sensor: the port opened through a traced port,
// the listening for what nobody asked for, and the words for why an
// exchange failed.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "family.h"
#include "output.h"
#include "tools_api/usb.h"
#include "trace_port.h"

namespace nemlo::cli {

struct Target {
    const Family* family = &kSerialFamily;
    std::string name;   // handed to open as given: a port path or a bridge description
    std::string where;  // how messages name it
    std::uint32_t baud = 9600;
    std::int32_t address = 1;
    bool json = false;
    bool trace = false;
    // Where the kernel's driver finds USB bridges; empty: the library's own
    // choice of backend. Other roots only for tests.
    std::string sysfs_root;
    std::string dev_root;
};

// One connection. The destructor closes it if close() was not called, so
// every way out of the tool closes the port.
class Session {
public:
    explicit Session(Target target);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False with the reason in open_failure().
    bool open();
    const std::string& open_failure() const { return open_failure_; }
    // The kind of it: no such port, permission, busy.
    Failure open_failure_kind() const;
    // False when the library refused to close (the handle was never open).
    bool close();

    const Family& family() const { return *target_.family; }
    // The traced port every operation is called with; begins a new exchange
    // record each time it is asked for.
    Port& port() {
        trace_->begin();
        return *trace_;
    }
    // What the last operation's exchange did.
    const ExchangeRecord& record() const { return trace_->record(); }
    Handle handle() const { return handle_; }
    std::int32_t address() const { return target_.address; }
    bool json() const { return target_.json; }
    bool tracing() const { return target_.trace; }
    const std::string& where() const { return target_.where; }
    // Whether the line is quiet: nothing arrives for a listening window (on
    // the serial family; the USB bridge's driver keeps time-outs too long to
    // listen with, so there it is taken as quiet). With `limit`, keeps
    // reading (and dropping) what arrives until a window passes in silence
    // or the limit is reached; false when the line never went quiet.
    bool line_quiet(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        return listen(std::max(kStreamWindow, backlog_window()), limit);
    }
    // Whether nothing is on its way before the first request: the window
    // only has to outlast the gaps in a backlog the sensor already sent
    // (what a stream sent before its stop), which arrives at the line's
    // rate. A sensor that streams on is caught by the listening after the
    // reply.
    bool nothing_in_flight() { return listen(backlog_window(), std::chrono::milliseconds(0)); }
    // One result's time on the line (4 bytes of 11 bits), the 16 ms a USB
    // bridge's latency timer may hold received bytes back, and a little for
    // the system to pass them on: 25 ms at 9600 baud.
    std::chrono::milliseconds backlog_window() const;
    // A sensor that is streaming sends a result well within this (or, on a
    // line too slow for that, within the backlog's window); the library's
    // own reads take a 50 ms gap as the end of what is coming.
    static constexpr std::chrono::milliseconds kStreamWindow{50};
    // Reports that something unrequested arrives, with the command that
    // ends it, and returns kExitFailed.
    int fail_unrequested() const;
    // "nemlo /dev/ttyUSB0 stop", "nemlo --usb 'My Bridge' --address 2 stop".
    std::string stop_command() const;

    // While one lives, a stop signal lets the exchange in flight finish (a
    // parameter byte takes a tenth of a second): a run then stops between
    // two bytes, each of them read or written whole.
    class WholeExchanges {
    public:
        explicit WholeExchanges(Session& session) : session_(session), before_(session.whole_exchanges_) {
            session_.whole_exchanges_ = true;
        }
        ~WholeExchanges() { session_.whole_exchanges_ = before_; }
        WholeExchanges(const WholeExchanges&) = delete;
        WholeExchanges& operator=(const WholeExchanges&) = delete;

    private:
        Session& session_;
        bool before_;
    };

    // Reads end (short) once this time has passed; nullopt: no such limit.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { read_deadline_ = deadline; }

    // Why the last operation failed, from what its exchange showed:
    // "no reply from sensor 1 on /dev/ttyUSB0 (hello)",
    // "no valid reply from sensor 1 on /dev/ttyUSB0 (hello: 15 of 16 bytes)",
    // "cannot send to sensor 1 on ... (measure: port closed by the other end)".
    // `at` adds where in a run it failed ("at index 0x12"); `ack` is the
    // acknowledgement a flash command expects.
    std::string failure(const std::string& operation, const std::string& at = {},
                        std::optional<std::uint8_t> ack = std::nullopt) const;
    // Reports failure(...) and returns kExitFailed.
    int fail(const std::string& operation, const std::string& at = {},
             std::optional<std::uint8_t> ack = std::nullopt) const;

private:
    bool listen(std::chrono::milliseconds window, std::chrono::milliseconds limit);
    Port* platform_port();
    std::string usb_open_failure();

    Target target_;
    std::unique_ptr<tools::UsbBackend> usb_;  // the USB family's backend (other roots only for tests)
    std::unique_ptr<TracePort> trace_;
    Handle handle_ = nullptr;
    bool open_ = false;
    std::string open_failure_;
    std::optional<std::chrono::steady_clock::time_point> read_deadline_;
    bool whole_exchanges_ = false;
};

}  // namespace nemlo::cli
