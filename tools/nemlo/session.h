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
#include "tools_api/failure.h"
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
    // Whether the line is quiet after a reply. The first listening after a
    // reply lasts until kWatchSpan has passed since the command began
    // listening, so a sensor that streams is seen whatever its results fall
    // in. Once the span is watched, what came during the exchange is
    // already waiting, and only a result on its way as the reply ended can
    // still come: reply_window() covers it. With `limit`, keeps reading (and
    // dropping) what arrives until the library's window passes in silence
    // or the limit is reached; false when the line never went quiet.
    bool line_quiet(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
    // Whether nothing is on its way before the first request, by the
    // library's own quiet-line rule (NemloExt_WaitQuiet's window): a
    // backlog the sensor already sent, or a stream it is sending, is found
    // before anything is sent.
    bool nothing_in_flight();
    // The library's window for the line's rate: one result's time on the
    // line, a bridge's latency and the system's (25 ms at 9600 baud).
    std::chrono::milliseconds line_window() const;
    // After a reply, once the line has been watched: one result's time on
    // the line, rounded down (0, a look at what already waits, at 115200
    // baud; 4 ms at 9600; 146 ms at 300), and the latency timer of a bridge
    // where the port has one (none on a pseudo-terminal or a UART).
    std::chrono::milliseconds reply_window() const;
    // A streaming sensor sends a result well within this: what a command
    // watches the line for at least, from its first listening on.
    static constexpr std::chrono::milliseconds kWatchSpan{50};
    // After an exchange that failed or came back short, a reply the
    // library's read gave up on can still be on its way: the line is
    // listened to until it has been quiet this long (the extension
    // interface's NEMLOEXT_LATE_REPLY_MS), for at most kSettleLimit, or
    // after a stop signal one such window. Returns the bytes dropped.
    std::uint32_t settle();
    static constexpr std::chrono::milliseconds kSettleLimit{3000};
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
    // Reports failure(...), once the line has settled (a late reply read
    // off and named), and returns the status.
    // `after` ends the message (which indices of a run were written).
    int fail(const std::string& operation, const std::string& at = {}, std::optional<std::uint8_t> ack = std::nullopt,
             const std::string& after = {});

private:
    // The library's quiet-line check (NemloExt_WaitQuiet's) through the
    // traced port. `line_ok` false: a read failed (a hang-up).
    struct Listening {
        bool quiet = true;
        bool line_ok = true;
        std::uint32_t dropped = 0;
    };
    Listening listen(std::chrono::milliseconds window, std::chrono::milliseconds limit);
    Port* platform_port();
    std::string usb_open_failure();

    Target target_;
    std::unique_ptr<tools::UsbBackend> usb_;  // the USB family's backend (other roots only for tests)
    std::unique_ptr<TracePort> trace_;
    Handle handle_ = nullptr;
    bool open_ = false;
    std::string open_failure_;
    tools::FailureReason open_reason_ = tools::FailureReason::none;
    std::optional<std::chrono::steady_clock::time_point> read_deadline_;
    bool whole_exchanges_ = false;
    // When the command began listening; cleared once it has watched the
    // line for kWatchSpan.
    std::optional<std::chrono::steady_clock::time_point> watch_start_;
    std::chrono::milliseconds bridge_latency_{0};
};

}  // namespace nemlo::cli
