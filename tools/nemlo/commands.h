// The subcommands, run on an open connection once every argument is known
// to be good. Each returns the process's exit status and prints at most one
// line on stderr, naming what failed and, where the exchange shows it, why.
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "family.h"
#include "tools_api/usb.h"
#include "trace_port.h"

namespace nemlo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the port or the sensor did not do as asked
inline constexpr int kExitUsage = 2;   // the request itself was wrong; nothing was sent
// 128 + the signal, as a shell reports a program the signal ended.
inline constexpr int kExitSignalBase = 128;

// How messages go out: plain lines, or with --json one object per line
// ({"ok":false,"error":"...","exit":1} for a failure).
void set_json_messages(bool json);
// The command every JSON line names: "hello", "param get".
void set_command_name(const std::string& command);
// {"ok":true,"command":"hello",FIELDS}: the one envelope of every JSON
// result line; `fields` without braces, may be empty.
std::string json_result(const std::string& fields);
// Prints one failure line on stderr.
void report(const std::string& message, int status = kExitFailed);
// Prints one trace line on stderr (text or JSON, as set).
void trace_line(const TraceEvent& event);

// Every signal that would end the tool (a closed terminal's SIGHUP, ^C,
// ^\, SIGTERM, the user and timer signals) only raises a flag the loops and
// the port's sliced reads check, so a stream is stopped and the port closed
// before the tool exits with 128 + the signal; a second signal ends it the
// usual way. SIGPIPE is ignored: a closed stdout shows up as EPIPE from a
// write, which ends the loops the same way.
inline constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF};
void install_stop_handlers();
bool stop_requested();
// 130 after SIGINT, 143 after SIGTERM, 141 after a closed stdout pipe;
// nullopt when nothing stopped the tool.
std::optional<int> stop_status();
// Notes a failed write to stdout; true when it was a closed pipe (the tool
// then stops quietly).
bool note_output_error(int error);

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

enum class Timestamps { kNone, kSeconds, kIso };
struct StreamRequest;

struct MeasureRequest {
    std::uint32_t count = 1;                // 0: until interrupted
    std::chrono::milliseconds interval{0};  // from one measurement's start to the next
    Timestamps timestamps = Timestamps::kNone;
    // -o FILE: rows go to the recording prepared there (its file fields).
    StreamRequest* recording = nullptr;
};

struct StreamRequest {
    std::optional<std::uint64_t> count;
    std::optional<std::chrono::milliseconds> duration;
    // No result for this long ends the stream as a failure.
    std::chrono::milliseconds silence{3000};
    Timestamps timestamps = Timestamps::kNone;
    bool quiet = false;  // no live status or summary
    std::FILE* out = stdout;
    std::string out_name = "stdout";
    // -o FILE: the results go to this descriptor, opened and locked by
    // prepare_recording() before the port opens, but emptied (or, with
    // append, added to) only once the sensor has answered hello.
    int out_fd = -1;
    bool append = false;
    bool created = false;  // the file did not exist before
    bool started = false;  // the recording has begun: the file is the stream's
};

// Opens FILE for the recording without changing it and locks it, so that a
// second recorder of the same file fails here, before its port opens;
// reports and returns false on failure.
bool prepare_recording(StreamRequest& request, const std::string& path);
// Closes the recording; a file made for a recording that never started goes
// again. False when the last of it could not be written.
bool finish_recording(StreamRequest& request);

enum class ByteStyle { kHex, kDecimal };

int run_hello(Session& session);
int run_measure(Session& session, const MeasureRequest& request);
int run_lock(Session& session);
int run_stop(Session& session);
int run_stream(Session& session, StreamRequest& request);
int run_param_get(Session& session, std::uint8_t first, std::uint8_t count, ByteStyle style);
int run_param_get_code(Session& session, std::uint32_t code);
int run_param_set(Session& session, std::uint8_t first, const std::vector<std::uint8_t>& bytes);
int run_param_set_code(Session& session, std::uint32_t code, std::uint32_t value);
int run_flash_save(Session& session);
int run_flash_restore(Session& session);
int run_raw(Session& session, const std::vector<std::uint8_t>& request, std::uint32_t reply_length, bool allow_short);

}  // namespace nemlo::cli
