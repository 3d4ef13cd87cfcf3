// stream and stop: the sensor's stream, started, read and stopped again on
// every way out, and the stop for a stream somebody else left running.
#include <unistd.h>

#include <cerrno>

#include "command_support.h"
#include "command_table.h"
#include "console.h"
#include "console_text.h"
#include "format.h"
#include "output.h"
#include "parse.h"
#include "signals.h"
#include "silence.h"
#include "time_text.h"
#include "tools_api/usb.h"

namespace nemlo::cli {
namespace {

// How long the USB family waits for one stream result at most.
constexpr std::chrono::milliseconds kUsbStreamRead{std::int64_t{tools::kUsbReadTimeouts.ReadTotalTimeoutMultiplier} *
                                                       codec::kValueReplyLength +
                                                   tools::kUsbReadTimeouts.ReadTotalTimeoutConstant};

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

// The stream's live status on a terminal's stderr, redrawn in place at most
// four times a second: "120/500 results  4.0 s  30.0 results/s". When the
// results go to the same terminal the line is wiped before each result and
// drawn again after it. The summary line at the end stays.
class StreamStatus {
public:
    StreamStatus(bool enabled, bool redraws, bool shares_terminal, std::optional<std::uint64_t> total)
        : enabled_(enabled), redraws_(redraws), shares_terminal_(shares_terminal), total_(total) {}

    void started(Clock::time_point now) {
        start_ = now;
        window_start_ = now;
        window_count_ = 0;
    }

    void before_result() {
        if (shares_terminal_) erase();
    }

    void after_result(Clock::time_point now, std::uint64_t results) {
        if (!enabled_ || !redraws_) return;
        ++window_count_;
        const auto elapsed = now - window_start_;
        if (elapsed >= kRedraw) {
            rate_ = static_cast<double>(window_count_) / std::chrono::duration<double>(elapsed).count();
            window_start_ = now;
            window_count_ = 0;
            text_ = std::to_string(results) + (total_ ? "/" + std::to_string(*total_) : "") + " results  " +
                    common::seconds_text(now - start_, 1) + " s  " + rate_text(rate_) + " results/s";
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
        (void)common::put_text(stderr, ended + count + " results in " + common::seconds_text(elapsed, 1) + " s (" +
                                           rate_text(rate) + " results/s)\n");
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
        (void)common::put_text(stderr, "\r" + text_ + "\033[K");
        std::fflush(stderr);
        shown_ = true;
    }

    void erase() {
        if (!shown_) return;
        (void)common::put_text(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

    bool enabled_;
    bool redraws_;
    bool shares_terminal_;
    std::optional<std::uint64_t> total_;
    bool shown_ = false;
    std::string text_;
    double rate_ = 0.0;
    Clock::time_point start_{};
    Clock::time_point window_start_{};
    std::uint64_t window_count_ = 0;
};

struct StreamRequest {
    std::optional<std::uint64_t> count;
    std::optional<std::chrono::milliseconds> duration;
    // No result for this long ends the stream as a failure.
    std::chrono::milliseconds silence{3000};
    Timestamps timestamps = Timestamps::kNone;
    bool quiet = false;              // no live status or summary
    Recording* recording = nullptr;  // -o FILE
};

int run_stream(Session& session, const StreamRequest& request) {
    const Family& family = session.family();
    const std::string header = rows_header(session.json(), request.timestamps);
    Recording* const recording = request.recording;
    const bool to_file = recording != nullptr && recording->fd >= 0;
    const std::string out_name = to_file ? recording->name : "stdout";
    if (to_file) {
        // The file is the stream's only once the sensor has answered.
        HelloRecord record{};
        if (family.hello(session.port(), session.handle(), session.address(), &record) == 0) {
            return session.fail("hello");
        }
        if (!session.line_quiet()) return session.fail_unrequested();
        if (!start_recording(*recording, header)) return write_failed(out_name);
    } else if (!header.empty() && !write_line(stdout, header)) {
        return write_failed(out_name);
    }

    // A terminal that cannot redraw a line in place (TERM=dumb, an old
    // Windows console) gets the summary alone.
    const bool shows_status = ::isatty(STDERR_FILENO) != 0 && !session.tracing() && !request.quiet;
    StreamStatus status(shows_status, shows_status && stderr_redraws_lines(), !to_file && ::isatty(STDOUT_FILENO) != 0,
                        request.count);
    if (family.start_stream(session.port(), session.handle(), session.address()) == 0) {
        const std::string failure = session.failure("stream start");
        // Part of the request may have gone out; a stop costs nothing.
        (void)family.stop_stream(session.port(), session.handle(), session.address());
        return report(failure);
    }
    const RowClock clock{request.timestamps};
    const auto start = clock.start;
    SilenceClock silence(request.silence);
    status.started(start);

    std::string failure;
    Failure kind = Failure::kNoReply;
    bool output_failed = false;
    std::uint64_t index = 0;
    while (!stop_requested()) {
        if (request.count && index >= *request.count) break;
        const auto now = Clock::now();
        if (request.duration && now - start >= *request.duration) break;
        if (silence.expired()) {
            failure = "no reply from sensor " + std::to_string(session.address()) + " on " + session.where() +
                      " (stream: no result for " + short_seconds(request.silence) + " s)" +
                      (index == 0 ? " - check --address and --baud" : " - a slower stream needs a longer --silence-s");
            break;
        }
        // A read that would outlast the silence ends with it.
        session.set_read_deadline(now + silence.remaining());
        std::uint16_t value = 0;
        silence.begin_wait(continue_count());
        const bool got_value = family.get_stream_measure(session.port(), session.handle(), &value) != 0;
        silence.end_wait(continue_count());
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
        silence.result();
        status.before_result();
        const std::string line = result_line(session.json(), true, clock, index, got, value);
        if (to_file ? !write_row(*recording, line) : !write_line(stdout, line)) {
            const int error = errno;
            output_failed = true;
            kind = Failure::kOutput;
            if (!note_output_error(error)) failure = "cannot write to " + out_name + " (" + error_text(error) + ")";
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
    if (stopped && !session.line_quiet(drain_limit()) && failure.empty()) {
        failure = still_sending(session);
        kind = Failure::kUnrequested;
    }
    const bool interrupted = stop_requested() && !output_failed;
    status.finish(Clock::now(), index, interrupted ? "interrupted after " : !failure.empty() ? "failed after " : "");
    if (interrupted && session.json()) {
        report("stream interrupted after " + std::to_string(index) +
               (request.count ? " of " + std::to_string(*request.count) : std::string()) + " results");
    }
    if (!failure.empty()) return report(failure, kind);
    return output_failed ? exit_status(Failure::kOutput) : kExitOk;
}

class Stream : public Command {
public:
    explicit Stream(CLI::App& app) {
        count_ = app.add_option("-c,--count", count_text_,
                                "Stop after this many results (or --duration-s, whichever comes first); 0: no limit")
                     ->type_name("N");
        duration_ =
            app.add_option("--duration-s", duration_text_, "Stop after this many seconds (e.g. 2.5)")->type_name("S");
        app.add_option("--silence-s,--silence", silence_text_, "Fail after this many seconds without a result")
            ->type_name("S")
            ->capture_default_str();
        timestamps_ = app.add_option("--timestamps", timestamps_text_,
                                     "Add the host's time: seconds since the start, or =iso for ISO 8601 (UTC)")
                          ->type_name("[iso]")
                          ->expected(0, 1);
        output_ =
            app.add_option("-o,--output", output_path_,
                           "Write the results to FILE instead of stdout (locked; emptied once the sensor answers)")
                ->type_name("FILE");
        app.add_flag("--append", recording_.append, "Add to FILE instead of emptying it (a header only if it is new)")
            ->needs(output_);
    }

    Plan plan(const GlobalOptions& global, const Target& target) override {
        StreamRequest request;
        request.quiet = global.quiet;
        // 0, as for measure: until interrupted.
        if (given(count_)) {
            if (const std::uint32_t count = number(count_text_, "count", 0, UINT32_MAX); count != 0)
                request.count = count;
        }
        if (given(duration_)) {
            const auto duration = parse_seconds(duration_text_);
            if (!duration || duration->count() == 0) {
                throw UsageError("invalid duration '" + duration_text_ + "' (seconds, e.g. 10 or 0.5)");
            }
            request.duration = *duration;
        }
        const auto silence = parse_seconds(silence_text_);
        if (!silence || silence->count() == 0) {
            throw UsageError("invalid silence '" + silence_text_ + "' (seconds, e.g. 3 or 0.5)");
        }
        request.silence = *silence;
        // The bridge's driver keeps its own read time-out, which a shorter
        // silence cannot cut short.
        if (target.family->usb && request.silence < kUsbStreamRead) {
            throw UsageError("--silence-s must be at least " + std::to_string(kUsbStreamRead.count() / 1000) + "." +
                             std::to_string(kUsbStreamRead.count() % 1000 / 100) +
                             " s with --usb (the bridge's read time-out)");
        }
        if (given(timestamps_)) request.timestamps = timestamps_of(timestamps_text_);
        Plan plan;
        request.recording = record_to(plan, output_, output_path_, recording_);
        plan.action = [request](Session& s) { return run_stream(s, request); };
        return plan;
    }
    bool prints_result(bool) const override { return !given(output_); }

private:
    std::string count_text_;
    std::string duration_text_;
    std::string silence_text_ = "3";
    std::string timestamps_text_;
    std::string output_path_;
    CLI::Option* count_ = nullptr;
    CLI::Option* duration_ = nullptr;
    CLI::Option* timestamps_ = nullptr;
    CLI::Option* output_ = nullptr;
    Recording recording_;
};

int run_stop(Session& session) {
    if (session.family().stop_stream(session.port(), session.handle(), session.address()) == 0) {
        return session.fail("stop");
    }
    // Results already on their way are read off the line, so the next
    // command finds it quiet.
    if (!session.line_quiet(drain_limit())) {
        return report(still_sending(session), Failure::kUnrequested);
    }
    return print_done(session.json());
}

class Stop : public Command {
public:
    Plan plan(const GlobalOptions&, const Target&) override {
        Plan plan = on_sensor(run_stop);
        plan.listen_first = false;
        return plan;
    }
    bool prints_result(bool json) const override { return json; }
};

}  // namespace

std::vector<CommandSpec> stream_commands() {
    return {
        {"stop", "Stop a stream the sensor is still sending (after a killed stream)", define_as<Stop>},
        {"stream", "Stream results as CSV (index,value) until --count, --duration-s, --silence-s or Ctrl-C",
         define_as<Stream>},
    };
}

}  // namespace nemlo::cli
