#include "commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <span>
#include <string>

#include "format.h"
#include "probe.h"
#include "time_text.h"
#include "tools_api/operations.h"
#include "tools_api/usb.h"

namespace nemlo::cli {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop_signal = 0;
bool g_broken_pipe = false;
bool g_json_messages = false;
std::string g_command;

extern "C" void on_stop_signal(int signal_number) {
    if (g_stop_signal != 0) {
        // Asked twice: the loop is not getting anywhere, leave at once.
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    g_stop_signal = signal_number;
}

// Every result line is flushed at once: a script reading a pipe sees each
// measurement as it is taken, not when a buffer fills.
bool write_line(std::FILE* out, const std::string& line) {
    return std::fputs(line.c_str(), out) >= 0 && std::fputc('\n', out) != EOF && std::fflush(out) == 0;
}

int write_failed(const std::string& name) {
    if (note_output_error(errno)) return kExitFailed;
    report("cannot write to " + name + " (" + error_text(errno) + ")");
    return kExitFailed;
}

int print(const std::string& line) { return write_line(stdout, line) ? kExitOk : write_failed("stdout"); }

// {"ok":true,"command":"flash save"} and the like: what a write prints with
// --json, where it prints nothing otherwise.
int print_done(const Session& session, const std::string& command, const std::string& more = {}) {
    if (!session.json()) return kExitOk;
    (void)command;
    return print(json_result(more.empty() ? std::string() : more.substr(1)));
}

// Sleeps until `deadline`; false when a stop signal cut it short. A signal
// interrupts nanosleep, and the slices bound the delay should one land just
// before the call.
bool sleep_until(Clock::time_point deadline) {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
        if (stop_requested()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return true;
        const auto wait = std::min<Clock::duration>(deadline - now, kSlice);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        (void)::nanosleep(&ts, nullptr);
    }
}

// "0.05", "3": a duration the user gave, as they would write it.
std::string short_seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000.0);
    return text;
}

std::string seconds_text(Clock::duration d, int decimals) { return common::seconds_text(d, decimals); }

// The stream's live status on a terminal's stderr, redrawn in place at most
// four times a second: "120/500 results  4.0 s  30.0 results/s". When the
// results go to the same terminal the line is wiped before each result and
// drawn again after it. The summary line at the end stays.
class StreamStatus {
public:
    StreamStatus(bool enabled, bool shares_terminal, std::optional<std::uint64_t> total)
        : enabled_(enabled), shares_terminal_(shares_terminal), total_(total) {}

    void started(Clock::time_point now) {
        start_ = now;
        window_start_ = now;
        window_count_ = 0;
    }

    void before_result() {
        if (shares_terminal_) erase();
    }

    void after_result(Clock::time_point now, std::uint64_t results) {
        if (!enabled_) return;
        ++window_count_;
        const auto elapsed = now - window_start_;
        if (elapsed >= kRedraw) {
            rate_ = static_cast<double>(window_count_) / std::chrono::duration<double>(elapsed).count();
            window_start_ = now;
            window_count_ = 0;
            text_ = std::to_string(results) + (total_ ? "/" + std::to_string(*total_) : "") + " results  " +
                    seconds_text(now - start_, 1) + " s  " + rate_text(rate_) + " results/s";
            draw();
        } else if (shares_terminal_ && !text_.empty()) {
            draw();
        }
    }

    // Wipes the live line and prints the summary in its place: "151 results
    // in 1.5 s", or for a stream that did not run its course "interrupted
    // after 151 of 1000 results in 1.5 s".
    void finish(Clock::time_point now, std::uint64_t results, const std::string& ended) {
        if (!enabled_) return;
        erase();
        const auto elapsed = now - start_;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        const double rate = seconds > 0 ? static_cast<double>(results) / seconds : 0.0;
        const std::string count =
            std::to_string(results) + (!ended.empty() && total_ ? " of " + std::to_string(*total_) : std::string());
        std::fprintf(stderr, "%s%s results in %s s (%s results/s)\n", ended.c_str(), count.c_str(),
                     seconds_text(elapsed, 1).c_str(), rate_text(rate).c_str());
        std::fflush(stderr);
    }

private:
    static constexpr auto kRedraw = std::chrono::milliseconds(250);

    static std::string rate_text(double rate) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", rate);
        return text;
    }

    void draw() {
        std::fprintf(stderr, "\r%s\033[K", text_.c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void erase() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

    bool enabled_;
    bool shares_terminal_;
    std::optional<std::uint64_t> total_;
    bool shown_ = false;
    std::string text_;
    double rate_ = 0.0;
    Clock::time_point start_{};
    Clock::time_point window_start_{};
    std::uint64_t window_count_ = 0;
};

// "2024-05-01T12:00:00.123Z".
std::string iso_time(std::chrono::system_clock::time_point t) { return common::iso_time(t, 3); }

// A system error as the end of a message: what a hung-up port reports
// (EIO from a terminal whose other side closed, end of file with no errno)
// in the words a user knows.
std::string call_failure(int error) {
    if (error == 0 || error == EIO || error == ENXIO || error == EPIPE || error == ENODEV) {
        return "port closed by the other end";
    }
    return error_text(error);
}

}  // namespace

void set_json_messages(bool json) { g_json_messages = json; }
void set_command_name(const std::string& command) { g_command = command; }

std::string json_result(const std::string& fields) {
    std::string line = "{\"ok\":true,\"command\":" + json_string(g_command);
    if (!fields.empty()) line += "," + fields;
    return line + "}";
}

namespace {
// The fields of a JSON object: "{...}" without its braces.
std::string fields_of(const std::string& object) { return object.substr(1, object.size() - 2); }
}  // namespace

void report(const std::string& message, int status) {
    // After a stop signal or a closed pipe the tool exits with that status,
    // whatever failed on the way out.
    if (const auto stopped = stop_status(); stopped && status != kExitUsage) status = *stopped;
    std::string line = message;
    if (g_json_messages) {
        line = "{\"ok\":false";
        if (!g_command.empty()) line += ",\"command\":" + json_string(g_command);
        line += ",\"error\":" + json_string(message) + ",\"exit\":" + std::to_string(status) + "}";
    }
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

void trace_line(const TraceEvent& event) {
    const std::string line = g_json_messages ? trace_json(event) : trace_text(event);
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a sleeping loop wakes up to look at the flag.
    action.sa_flags = 0;
    for (const int signal_number : kStopSignals) sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file past the size limit then fails its write (EFBIG), which the
    // recording reports, instead of ending the tool mid-row.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool stop_requested() { return g_stop_signal != 0 || g_broken_pipe; }

std::optional<int> stop_status() {
    if (g_stop_signal != 0) return kExitSignalBase + g_stop_signal;
    if (g_broken_pipe) return kExitSignalBase + SIGPIPE;
    return std::nullopt;
}

bool note_output_error(int error) {
    if (error == EPIPE) g_broken_pipe = true;
    return g_broken_pipe;
}

// ---- Session ----------------------------------------------------------------

Session::Session(Target target) : target_(std::move(target)) {
    Port* platform = platform_port();
    if (platform == nullptr) return;
    TracePort::Sink sink;
    if (target_.trace) sink = [](const TraceEvent& e) { trace_line(e); };
    trace_ = std::make_unique<TracePort>(*platform, std::move(sink));
    // The POSIX serial backend honours each read's own time-outs (and so
    // does the kernel's FTDI driver, a terminal too), so a long read can be
    // cut into slices that a stop signal ends promptly. The vendor's library
    // keeps the time-outs set at open.
    if (!family().usb || usb_->per_call_timeouts()) {
        trace_->slice_reads([this] {
            return (stop_requested() && !whole_exchanges_) ||
                   (read_deadline_ && std::chrono::steady_clock::now() >= *read_deadline_);
        });
    }
}

Session::~Session() { (void)close(); }

Port* Session::platform_port() {
    if (!family().usb) return &tools::serial_backend();
    if (!target_.sysfs_root.empty() || !target_.dev_root.empty()) {
        if (target_.sysfs_root.empty()) target_.sysfs_root = "/sys";
        if (target_.dev_root.empty()) target_.dev_root = "/dev";
        usb_ = std::make_unique<tools::UsbBackend>(
            tools::UsbBackend::kernel_driver_at(target_.sysfs_root, target_.dev_root));
    } else {
        usb_ = std::make_unique<tools::UsbBackend>(tools::UsbBackend::chosen());
    }
    return usb_->port();
}

std::string Session::usb_open_failure() {
    // Through the kernel's driver the bridge is a terminal device: when the
    // description names one, what stands in its way is what stands in the
    // way of that terminal.
    const std::string node = usb_ ? usb_->device_node(target_.name) : std::string();
    if (!node.empty()) return node + ": " + open_failure_reason(node);
    return "no FTDI device with description '" + target_.name + "' (see nemlo ports)";
}

bool Session::open() {
    if (trace_ == nullptr) {
        open_failure_ = "cannot open " + target_.where + ": no USB driver on this system (see nemlo ports)";
        return false;
    }
    Handle handle = nullptr;
    if (family().open_port(*trace_, target_.name.c_str(), target_.baud, &handle) == 0) {
        open_failure_ = "cannot open " + target_.where + ": " +
                        (family().usb ? usb_open_failure() : open_failure_reason(target_.name));
        return false;
    }
    handle_ = handle;
    open_ = true;
    return true;
}

bool Session::close() {
    if (!open_) return true;
    open_ = false;
    return family().close_port(*trace_, handle_) != 0;
}

std::string Session::failure(const std::string& operation, const std::string& at,
                             std::optional<std::uint8_t> ack) const {
    // Raw bytes carry their own address.
    const std::string who = (operation == "raw" ? std::string("sensor") : "sensor " + std::to_string(target_.address)) +
                            " on " + target_.where;
    std::string op = operation;
    if (!at.empty()) op += " " + at;
    // Silence is most often a sensor at another address or speed.
    const std::string silent =
        "no reply from " + who + " (" + op + ")" + (operation == "raw" ? "" : " - check --address and --baud");
    const ExchangeRecord& r = trace_->record();
    if (!r.last_io) return silent;
    const TraceEvent& e = *r.last_io;
    if (e.kind == TraceEvent::Kind::kWrite) {
        const std::string why = e.ok ? std::to_string(e.count) + " of " + std::to_string(e.value) + " bytes written"
                                     : call_failure(e.error);
        return "cannot send to " + who + " (" + op + ": " + why + ")";
    }
    if (!e.ok) return "lost " + who + " (" + op + ": " + call_failure(e.error) + ")";
    if (e.count == 0) return silent;
    if (e.count < e.value) {
        return "no valid reply from " + who + " (" + op + ": " + std::to_string(e.count) + " of " +
               std::to_string(e.value) + " bytes)";
    }
    if (ack && e.bytes.size() == codec::kByteReplyLength) {
        return "no valid reply from " + who + " (" + op + ": acknowledgement " +
               hex_byte(codec::decode_byte(e.bytes.data())) + ", expected " + hex_byte(*ack) + ")";
    }
    return "no valid reply from " + who + " (" + op + ")";
}

int Session::fail(const std::string& operation, const std::string& at, std::optional<std::uint8_t> ack) const {
    if (stop_requested()) {
        // The exchange was cut short on purpose: no fault of the sensor's.
        report(operation + (at.empty() ? "" : " " + at) + " interrupted");
        return kExitFailed;
    }
    report(failure(operation, at, ack));
    return kExitFailed;
}

std::chrono::milliseconds Session::backlog_window() const {
    constexpr std::uint64_t kResultBits = 4 * 11;
    constexpr std::uint64_t kLatencyTimerMs = 16;
    constexpr std::uint64_t kSystemMs = 4;
    // Below some 120 baud a result takes longer than a stop signal may
    // wait for the listening to end.
    constexpr std::uint64_t kLongestMs = 400;
    const std::uint64_t baud = std::max<std::uint64_t>(target_.baud, 1);
    const std::uint64_t result_ms = (kResultBits * 1000 + baud - 1) / baud;
    return std::chrono::milliseconds(std::min(kLatencyTimerMs + result_ms + kSystemMs, kLongestMs));
}

bool Session::listen(std::chrono::milliseconds window, std::chrono::milliseconds limit) {
    if (family().usb || trace_ == nullptr || !open_) return true;
    const auto window_ms = static_cast<std::uint32_t>(window.count());
    // Whatever stop signal came, the listening is short: it runs to its end.
    const WholeExchanges whole(*this);
    const auto until = Clock::now() + limit;
    for (;;) {
        std::uint8_t buffer[64];
        std::uint32_t received = 0;
        if (!trace_->read(handle_, buffer, sizeof buffer, received, CommTimeouts{0, 0, window_ms, 0, 0})) {
            // A line that fails is no source of stray bytes; the exchange
            // that follows says what went wrong.
            return true;
        }
        if (received == 0) return true;
        if (Clock::now() >= until) return false;
    }
}

std::string Session::stop_command() const {
    std::string command = "nemlo ";
    if (family().usb) {
        std::string quoted = "'";
        for (const char c : target_.name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "--usb " + quoted + "'";
    } else {
        command += target_.name;
    }
    if (target_.address != 1) command += " --address " + std::to_string(target_.address);
    return command + " stop";
}

int Session::fail_unrequested() const {
    report("sensor " + std::to_string(target_.address) + " on " + target_.where +
           " is sending unrequested data (still streaming?) - run " + stop_command());
    return kExitFailed;
}

// ---- Commands -----------------------------------------------------------------

namespace {

// How long results may keep arriving after a stop before the sensor is
// taken to ignore it: a slow line's backlog drains well within it.
constexpr std::chrono::milliseconds kDrainLimit{3000};
// After a stop signal the user waits: what is still coming after this long
// is left to the next command's check.
constexpr std::chrono::milliseconds kStoppedDrainLimit{300};

std::chrono::milliseconds drain_limit() { return stop_requested() ? kStoppedDrainLimit : kDrainLimit; }

std::string still_sending(const Session& session) {
    return "sensor " + std::to_string(session.address()) + " on " + session.where() +
           " is still sending after stop (is another program streaming it?)";
}

int fail_still_sending(const Session& session) {
    report(still_sending(session));
    return kExitFailed;
}

}  // namespace

int run_hello(Session& session) {
    HelloRecord record{};
    if (session.family().hello(session.port(), session.handle(), session.address(), &record) == 0) {
        return session.fail("hello");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    const HelloFields fields{record.byte0, record.byte1, record.word0, record.word1, record.word2};
    return print(session.json() ? json_result(fields_of(hello_json(fields))) : hello_text(fields));
}

namespace {

// One row at a time and whole: a row the file has no room for is taken back
// to where it began, so the file ends with the last complete row.
bool write_row(int fd, const std::string& line) {
    const off_t begin = ::lseek(fd, 0, SEEK_CUR);
    const std::string row = line + "\n";
    std::size_t done = 0;
    while (done < row.size()) {
        const ssize_t n = ::write(fd, row.data() + done, row.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (begin >= 0 && ::ftruncate(fd, begin) == 0) (void)::lseek(fd, begin, SEEK_SET);
            errno = error;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The recording begins: the file's old content goes (or stays, to be added
// to), and a new or emptied file gets the header.
bool start_recording(StreamRequest& request, const std::string& header) {
    request.started = true;
    if (!request.append && ::ftruncate(request.out_fd, 0) != 0) return false;
    const off_t end = ::lseek(request.out_fd, 0, SEEK_END);
    if (end < 0) return false;
    return header.empty() || end != 0 || write_row(request.out_fd, header);
}

}  // namespace

int run_measure(Session& session, const MeasureRequest& request) {
    // A measurement lasts 0.3 s at most: a stop ends the loop between two.
    const Session::WholeExchanges whole(session);
    StreamRequest* const recording = request.recording;
    const bool to_file = recording != nullptr && recording->out_fd >= 0;
    const bool timestamps = request.timestamps != Timestamps::kNone;
    // Recorded or timed, the values come as CSV rows, as a stream's do.
    const bool rows = to_file || timestamps;
    const std::string header = session.json() || !rows ? "" : timestamps ? "index,time,value" : "index,value";
    if (!to_file && !header.empty() && print(header) != kExitOk) return kExitFailed;
    const auto start = Clock::now();
    const auto wall_start = std::chrono::system_clock::now();
    auto next = start;
    for (std::uint64_t i = 0; request.count == 0 || i < request.count; ++i) {
        if (i != 0 && !sleep_until(next)) break;
        if (stop_requested()) break;
        next = Clock::now() + request.interval;
        std::uint16_t value = 0;
        if (session.family().measure(session.port(), session.handle(), session.address(), &value) == 0) {
            return session.fail("measure");
        }
        const auto got = Clock::now();
        if (!session.line_quiet()) return session.fail_unrequested();
        // The file is the recording's only once the sensor has answered.
        if (to_file && i == 0 && !start_recording(*recording, header)) return write_failed(recording->out_name);
        std::string time;
        if (request.timestamps == Timestamps::kSeconds) time = seconds_text(got - start, 3);
        if (request.timestamps == Timestamps::kIso) time = iso_time(wall_start + (got - start));
        std::string line;
        if (session.json()) {
            std::string fields = "\"index\":" + std::to_string(i);
            if (timestamps)
                fields += ",\"time\":" + (request.timestamps == Timestamps::kIso ? json_string(time) : time);
            line = json_result(fields + ",\"value\":" + std::to_string(value));
        } else if (rows) {
            line = std::to_string(i) + "," + (timestamps ? time + "," : "") + std::to_string(value);
        } else {
            line = std::to_string(value);
        }
        if (to_file) {
            if (!write_row(recording->out_fd, line)) return write_failed(recording->out_name);
        } else if (const int status = print(line); status != kExitOk) {
            return status;
        }
    }
    return kExitOk;
}

int run_lock(Session& session) {
    if (session.family().lock_result(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("lock");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session, "lock");
}

int run_stop(Session& session) {
    if (session.family().stop_stream(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("stop");
    }
    // Results already on their way are read off the line, so the next
    // command finds it quiet.
    if (!session.line_quiet(drain_limit())) return fail_still_sending(session);
    return print_done(session, "stop");
}

bool prepare_recording(StreamRequest& request, const std::string& path) {
    request.out_name = path;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    request.created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        report("cannot write to " + path + " (" + error_text(errno) + ")");
        return false;
    }
    request.out_fd = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        request.created = false;  // not ours to remove: the other recorder made it
        (void)finish_recording(request);
        report(error == EWOULDBLOCK ? "cannot record to " + path + ": another program is recording to it"
                                    : "cannot lock " + path + " (" + error_text(error) + ")");
        return false;
    }
    return true;
}

bool finish_recording(StreamRequest& request) {
    if (request.out_fd < 0) return true;
    if (!request.started && request.created) (void)::unlink(request.out_name.c_str());
    const bool ok = ::close(request.out_fd) == 0 || errno == EINTR;
    request.out_fd = -1;
    return ok;
}

int run_stream(Session& session, StreamRequest& request) {
    const Family& family = session.family();
    const bool timestamps = request.timestamps != Timestamps::kNone;
    const std::string header = session.json() ? "" : timestamps ? "index,time,value" : "index,value";
    const bool to_file = request.out_fd >= 0;
    if (to_file) {
        // The file is the stream's only once the sensor has answered.
        HelloRecord record{};
        if (family.hello(session.port(), session.handle(), session.address(), &record) == 0) {
            return session.fail("hello");
        }
        if (!session.line_quiet()) return session.fail_unrequested();
        if (!start_recording(request, header)) return write_failed(request.out_name);
    } else if (!header.empty() && !write_line(request.out, header)) {
        return write_failed(request.out_name);
    }

    StreamStatus status(::isatty(STDERR_FILENO) != 0 && !session.tracing() && !request.quiet,
                        request.out == stdout && ::isatty(STDOUT_FILENO) != 0, request.count);
    if (family.start_stream(session.port(), session.handle(), session.address()) == 0) {
        const std::string failure = session.failure("stream start");
        // Part of the request may have gone out; a stop costs nothing.
        (void)family.stop_stream(session.port(), session.handle(), session.address());
        report(failure);
        return kExitFailed;
    }
    const auto start = Clock::now();
    const auto wall_start = std::chrono::system_clock::now();
    auto last_result = start;
    status.started(start);

    std::string failure;
    bool output_failed = false;
    std::uint64_t index = 0;
    while (!stop_requested()) {
        if (request.count && index >= *request.count) break;
        const auto now = Clock::now();
        if (request.duration && now - start >= *request.duration) break;
        if (now - last_result >= request.silence) {
            failure = "no reply from sensor " + std::to_string(session.address()) + " on " + session.where() +
                      " (stream: no result for " + short_seconds(request.silence) + " s)" +
                      (index == 0 ? " - check --address and --baud" : " - a slower stream needs a longer --silence-s");
            break;
        }
        // A read that would outlast the silence ends with it.
        session.set_read_deadline(last_result + request.silence);
        std::uint16_t value = 0;
        const bool got_value = family.get_stream_measure(session.port(), session.handle(), &value) != 0;
        session.set_read_deadline(std::nullopt);
        if (!got_value) {
            // A read that timed out (or caught a stray part of a result) is
            // the gap between two slow results; only a failed call ends it.
            if (session.record().call_failed()) {
                failure = session.failure("stream");
                break;
            }
            continue;
        }
        const auto got = Clock::now();
        last_result = got;
        status.before_result();
        std::string time;
        if (request.timestamps == Timestamps::kSeconds) time = seconds_text(got - start, 3);
        if (request.timestamps == Timestamps::kIso) time = iso_time(wall_start + (got - start));
        std::string line;
        if (session.json()) {
            std::string fields = "\"index\":" + std::to_string(index);
            if (timestamps) {
                fields += ",\"time\":" + (request.timestamps == Timestamps::kIso ? json_string(time) : time);
            }
            fields += ",\"value\":" + std::to_string(value);
            line = json_result(fields);
        } else {
            line = std::to_string(index) + "," + (timestamps ? time + "," : "") + std::to_string(value);
        }
        if (to_file ? !write_row(request.out_fd, line) : !write_line(request.out, line)) {
            const int error = errno;
            output_failed = true;
            if (!note_output_error(error))
                failure = "cannot write to " + request.out_name + " (" + error_text(error) + ")";
            break;
        }
        ++index;
        status.after_result(got, index);
    }

    // Stopped on every way out, a signal or a closed pipe included, so the
    // sensor does not stream on into a port nobody reads.
    const bool stopped = family.stop_stream(session.port(), session.handle(), session.address()) != 0;
    if (failure.empty() && !stopped && !output_failed) failure = session.failure("stream stop");
    // Results already on their way are read off the line, so the next
    // command finds it quiet.
    if (stopped && !session.line_quiet(drain_limit()) && failure.empty()) failure = still_sending(session);
    const bool interrupted = stop_requested() && !output_failed;
    status.finish(Clock::now(), index, interrupted ? "interrupted after " : !failure.empty() ? "failed after " : "");
    if (interrupted && session.json()) {
        report("stream interrupted after " + std::to_string(index) +
               (request.count ? " of " + std::to_string(*request.count) : std::string()) + " results");
    }
    if (!failure.empty()) {
        report(failure);
        return kExitFailed;
    }
    return output_failed ? kExitFailed : kExitOk;
}

namespace {

std::string at_index(std::uint32_t index) { return "at index " + hex_byte(static_cast<std::uint8_t>(index)); }

// "interrupted after 12 of 255 bytes": a run stopped between two bytes.
int interrupted_run(const std::string& operation, std::size_t done, std::size_t total, const std::string& detail = {}) {
    report(operation + " interrupted after " + std::to_string(done) + " of " + std::to_string(total) + " bytes" +
           detail);
    return *stop_status();
}

// " (wrote 0x2D-0x3B)": which indices of a run written from `last` down
// hold their new bytes.
std::string written_indices(std::uint32_t last, std::size_t done) {
    if (done == 0) return " (nothing written)";
    const auto low = static_cast<std::uint32_t>(last + 1 - done);
    std::string text = " (wrote " + hex_byte(static_cast<std::uint8_t>(low));
    if (low != last) text += "-" + hex_byte(static_cast<std::uint8_t>(last));
    return text + ")";
}

}  // namespace

int run_param_get(Session& session, std::uint8_t first, std::uint8_t count, ByteStyle style) {
    const Session::WholeExchanges whole(session);
    // One exchange per byte, as the sensor takes them, but one call each:
    // a stop request is honoured after the byte in flight.
    std::uint8_t data[255];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (stop_requested()) return interrupted_run("param get", i, count);
        const std::uint32_t index = first + i;
        if (session.family().read_custom_parameter(session.port(), session.handle(), session.address(),
                                                   static_cast<std::int32_t>(index), 1, &data[i]) == 0) {
            return session.fail("param get", at_index(index));
        }
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    const std::span<const std::uint8_t> bytes(data, count);
    if (session.json())
        return print(json_result("\"first\":" + std::to_string(first) + ",\"bytes\":" + json_array(bytes)));
    return print(style == ByteStyle::kDecimal ? decimal_bytes(bytes) : prefixed_hex_bytes(bytes));
}

int run_param_get_code(Session& session, std::uint32_t code) {
    std::int32_t value = 0;
    if (session.family().read_parameter(session.port(), session.handle(), session.address(),
                                        static_cast<std::int32_t>(code), &value) == 0) {
        return session.fail("param get");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    const std::string text = std::to_string(static_cast<std::uint32_t>(value));
    return print(session.json() ? json_result("\"code\":" + std::to_string(code) + ",\"value\":" + text) : text);
}

int run_param_set(Session& session, std::uint8_t first, const std::vector<std::uint8_t>& bytes) {
    const Session::WholeExchanges whole(session);
    // The last byte first, as the library sends a run, one call per byte.
    const std::size_t n = bytes.size();
    const auto last = static_cast<std::uint32_t>(first + n - 1);
    for (std::size_t done = 0; done < n; ++done) {
        if (stop_requested()) return interrupted_run("param set", done, n, written_indices(last, done));
        const std::size_t k = n - 1 - done;
        const auto index = static_cast<std::uint32_t>(first + k);
        if (session.family().write_custom_parameter(session.port(), session.handle(), session.address(),
                                                    static_cast<std::int32_t>(index), 1, &bytes[k]) == 0) {
            return session.fail("param set", at_index(index));
        }
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session, "param set", ",\"first\":" + std::to_string(first) + ",\"bytes\":" + json_array(bytes));
}

int run_param_set_code(Session& session, std::uint32_t code, std::uint32_t value) {
    if (session.family().write_parameter(session.port(), session.handle(), session.address(),
                                         static_cast<std::int32_t>(code), static_cast<std::int32_t>(value)) == 0) {
        return session.fail("param set");
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session, "param set",
                      ",\"code\":" + std::to_string(code) + ",\"value\":" + std::to_string(value));
}

int run_flash_save(Session& session) {
    if (session.family().flush_to_flash(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("flash save", {}, codec::kFlashSave);
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session, "flash save");
}

int run_flash_restore(Session& session) {
    if (session.family().restore_from_flash(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("flash restore", {}, codec::kFlashRestore);
    }
    if (!session.line_quiet()) return session.fail_unrequested();
    return print_done(session, "flash restore");
}

int run_raw(Session& session, const std::vector<std::uint8_t>& request, std::uint32_t reply_length, bool allow_short) {
    const auto request_length = static_cast<std::uint32_t>(request.size());
    if (reply_length == 0) {
        if (session.family().custom_cmd(session.port(), session.handle(), request.data(), request_length, nullptr,
                                        nullptr) == 0) {
            return session.fail("raw");
        }
        return print_done(session, "raw", ",\"sent\":" + json_array(request));
    }
    std::vector<std::uint8_t> reply(reply_length);
    // Preset to the length asked for: the serial family lowers it to the
    // count received, the USB family leaves it (it fails a short reply).
    std::uint32_t received = reply_length;
    const bool ok = session.family().custom_cmd(session.port(), session.handle(), request.data(), request_length,
                                                reply.data(), &received) != 0;
    if (!ok && !allow_short) return session.fail("raw");
    if (!ok) {
        // The USB family fails a short reply; what did arrive is in the
        // buffer, and the read says how much.
        const ExchangeRecord& r = session.record();
        if (!r.last_io || r.last_io->kind != TraceEvent::Kind::kRead || !r.last_io->ok) return session.fail("raw");
        received = r.last_io->count;
    }
    const std::span<const std::uint8_t> bytes(reply.data(), std::min(received, reply_length));
    const bool complete = received >= reply_length;
    // What did arrive is printed, short or not; nothing at all is no result.
    if (!complete && !allow_short && bytes.empty()) return session.fail("raw");
    // A short reply that --allow-short accepts says so.
    const std::string short_mark =
        complete ? std::string() : ",\"short\":true,\"expected\":" + std::to_string(reply_length);
    const int status =
        print(session.json() ? json_result("\"reply\":" + json_array(bytes) + short_mark) : hex_bytes(bytes));
    if (status != kExitOk || allow_short || complete) return status;
    return session.fail("raw");
}

}  // namespace nemlo::cli
