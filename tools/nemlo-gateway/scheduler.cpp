#include "scheduler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <NemloExt.h>

#include "log.h"

namespace nemlo::gateway {

namespace {

// The operations the gateway uses, for either family of the library.
struct Family {
    int32_t(NEMLO_CALL* open)(const char*, uint32_t, DeviceHandle*);
    int32_t(NEMLO_CALL* close)(DeviceHandle);
    int32_t(NEMLO_CALL* hello)(DeviceHandle, int32_t, HelloRecord*);
    int32_t(NEMLO_CALL* measure)(DeviceHandle, int32_t, uint16_t*);
    int32_t(NEMLO_CALL* start_stream)(DeviceHandle, int32_t);
    int32_t(NEMLO_CALL* stop_stream)(DeviceHandle, int32_t);
    int32_t(NEMLO_CALL* stream_measure)(DeviceHandle, uint16_t*);
    int32_t(NEMLO_CALL* custom)(DeviceHandle, const uint8_t*, uint32_t, uint8_t*, uint32_t*);
    int32_t(NEMLO_CALL* wait_quiet)(DeviceHandle, uint32_t, uint32_t, uint32_t*);
};

constexpr Family kSerial{Nemlo_OpenPort,         Nemlo_ClosePort,   Nemlo_HelloCmd,
                         Nemlo_Measure,          Nemlo_StartStream, Nemlo_StopStream,
                         Nemlo_GetStreamMeasure, Nemlo_CustomCmd,   NemloExt_WaitQuiet};
constexpr Family kUsb{Nemlo_FTDI_OpenPort,         Nemlo_FTDI_ClosePort,   Nemlo_FTDI_HelloCmd,
                      Nemlo_FTDI_Measure,          Nemlo_FTDI_StartStream, Nemlo_FTDI_StopStream,
                      Nemlo_FTDI_GetStreamMeasure, Nemlo_FTDI_CustomCmd,   NemloExt_FTDI_WaitQuiet};

const Family& family(const SensorSpec& spec) { return spec.usb.empty() ? kSerial : kUsb; }
// What the family's open takes: the port's path, or the bridge's description
// exactly as configured.
const std::string& open_name(const SensorSpec& spec) { return spec.usb.empty() ? spec.port : spec.usb; }
// Where the sensor is, for people: the path, or "usb:" and the description.
std::string where(const SensorSpec& spec) { return spec.usb.empty() ? spec.port : "usb:" + spec.usb; }
std::string now_text() { return iso_time(SystemClock::now()); }

// A stream read that returns this fast found its result already waiting,
// so more may wait behind it: a turn reads a sensor's backlog whole (reads
// of waiting bytes cost little) and ends with the first read that had to
// wait for its result. The bound only keeps a sensor that streams faster
// than it can be read from holding the thread for ever.
constexpr auto kBufferedRead = std::chrono::milliseconds(2);
constexpr int kMaxReadsPerTurn = 1024;

// A stream that a previous run left going (it was killed before it could
// stop it) would put its results in front of the hello reply, and results
// carry no framing. Stop it whatever the sensor is doing (the library's stop
// reads off the result in flight); the line must then be quiet by the
// library's own window, or the sensor is one that streams on regardless,
// and nothing read from it could be trusted. "" when the line is quiet,
// else why not.
std::string quiet_line(const Family& f, DeviceHandle handle, int address) {
    f.stop_stream(handle, address);
    std::uint32_t dropped = 0;
    if (f.wait_quiet(handle, 0, 0, &dropped) != 0) return {};
    return "sensor " + std::to_string(address) +
           " is sending unrequested data (still streaming?) and went on after a stop";
}

// The calling thread's last failure in the library's words, in brackets,
// or "" when it has none.
std::string last_failure() {
    NemloExtError error{};
    if (!NemloExt_LastError(&error)) return {};
    char text[256] = {};
    if (!NemloExt_DescribeError(&error, text, sizeof text)) return {};
    return std::string(" (") + text + ")";
}

// How long the line may keep talking after a failed exchange before it is
// taken as a sensor that streams on (then the port is closed and reopened,
// which stops the stream).
constexpr std::uint32_t kLateReplyLimitMs = 3 * NEMLOEXT_LATE_REPLY_MS;

// After an exchange that failed or came back short the sensor's reply may
// still be on its way: the line must be quiet for the late-reply window
// before anything else is sent on it, or that reply would be read as the
// answer to the next request. What it dropped is said in the reason.
std::string wait_for_late_reply(const Family& f, DeviceHandle handle) {
    std::uint32_t dropped = 0;
    const bool quiet = f.wait_quiet(handle, NEMLOEXT_LATE_REPLY_MS, kLateReplyLimitMs, &dropped) != 0;
    if (quiet && dropped == 0) return {};
    if (!quiet) return "; the line did not go quiet" + last_failure();
    return "; " + std::to_string(dropped) + " late bytes dropped";
}

}  // namespace

std::vector<SensorEvent> dropped_events(DurableQueue& queue) {
    std::vector<SensorEvent> out;
    for (const auto& [name, count] : queue.take_dropped()) {
        const std::string reason = "queue full: " + std::to_string(count) + " oldest values dropped";
        out.push_back(SensorEvent::status(name, now_text(), SensorState::kDropped, reason, count));
    }
    return out;
}

Scheduler::Scheduler(ReadingSink readings, EventSink events, SchedulerOptions options)
    : readings_(std::move(readings)), events_(std::move(events)), options_(options) {}

Scheduler::Scheduler(DurableQueue& queue, EventSink events, ValueSink values, SchedulerOptions options)
    : queue_(&queue),
      readings_([&queue, values = std::move(values)](const std::string& sensor, const std::string& time,
                                                     std::uint16_t value) { values(queue.push(sensor, time, value)); }),
      events_(std::move(events)),
      options_(options) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::start(std::vector<SensorSpec> sensors) {
    next_config_ = std::move(sensors);
    thread_ = std::thread([this] { run(); });
}

void Scheduler::reconfigure(std::vector<SensorSpec> sensors) {
    {
        const std::lock_guard lock(mutex_);
        next_config_ = std::move(sensors);
    }
    wake_.notify_all();
}

void Scheduler::stop() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Scheduler::Counters Scheduler::counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

void Scheduler::run() {
    for (;;) {
        std::optional<std::vector<SensorSpec>> config;
        {
            const std::lock_guard lock(mutex_);
            if (stop_) break;
            config.swap(next_config_);
        }
        if (config) apply(std::move(*config));

        auto now = Clock::now();
        for (Sensor& s : sensors_) {
            if (s.state != State::kOpen && now >= s.due) try_open(s, Clock::now());
        }
        for (Sensor& s : sensors_) {
            if (s.state == State::kOpen && !s.spec.stream && Clock::now() >= s.due) measure(s, Clock::now());
        }
        bool streaming = false;
        for (Sensor& s : sensors_) {
            if (s.state != State::kOpen || !s.spec.stream) continue;
            streaming = true;
            read_stream(s);
            // Measures that came due meanwhile go before the next stream's
            // turn: a stream's results wait in the line's buffer, a measure
            // that waits is late.
            for (Sensor& m : sensors_) {
                if (m.state == State::kOpen && !m.spec.stream && Clock::now() >= m.due) measure(m, Clock::now());
            }
        }
        report_dropped();
        if (streaming) continue;

        // Nothing streams: sleep until the next measure or reopen is due.
        auto next = Clock::now() + std::chrono::seconds(1);
        for (const Sensor& s : sensors_) next = std::min(next, s.due);
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, next, [this] { return stop_ || next_config_.has_value(); });
    }
    for (Sensor& s : sensors_) finish(s);
    report_dropped();
    sensors_.clear();
}

// Closes a sensor that is taken out of service. A stream's results are
// values taken like any other, also those still in the line's buffer: the
// stop request goes out through the raw command, whose purge keeps buffered
// bytes (the stop-stream operation's purge would drop them), and then
// results are read until the line stays quiet for a read's time-out.
void Scheduler::finish(Sensor& s) {
    if (s.state == State::kOpen && s.spec.stream) {
        const Family& f = family(s.spec);
        const std::uint8_t stop[2] = {static_cast<std::uint8_t>(s.spec.address & 0x7F), 0x88};
        f.custom(s.handle, stop, sizeof stop, nullptr, nullptr);
        std::uint16_t value = 0;
        for (int i = 0; i < kMaxReadsPerTurn && f.stream_measure(s.handle, &value); ++i) take(s, value);
        f.close(s.handle);
        s.handle = nullptr;
    }
    close(s);
}

void Scheduler::apply(std::vector<SensorSpec> specs) {
    std::vector<Sensor> kept;
    for (Sensor& s : sensors_) {
        const auto same = std::find(specs.begin(), specs.end(), s.spec);
        if (same != specs.end()) {
            s.spec.line = same->line;
            kept.push_back(std::move(s));
        } else {
            log_line("sensor " + s.spec.name + ": stopped (removed or changed)");
            finish(s);
        }
    }
    for (SensorSpec& spec : specs) {
        const bool running =
            std::any_of(kept.begin(), kept.end(), [&](const Sensor& s) { return s.spec.name == spec.name; });
        if (!running) {
            Sensor s;
            s.spec = std::move(spec);
            s.due = Clock::now();
            kept.push_back(std::move(s));
        }
    }
    sensors_ = std::move(kept);
}

void Scheduler::try_open(Sensor& s, Clock::time_point now) {
    const Family& f = family(s.spec);
    const std::string name = where(s.spec);
    DeviceHandle handle = nullptr;
    if (!f.open(open_name(s.spec).c_str(), s.spec.baud, &handle)) {
        const bool exists = s.spec.usb.empty() ? ::access(name.c_str(), F_OK) == 0 : true;
        fail(s, State::kGone, "cannot open " + name + (exists ? "" : std::string(": ") + std::strerror(ENOENT)));
        return;
    }
    s.handle = handle;
    if (const std::string why = quiet_line(f, handle, s.spec.address); !why.empty()) {
        fail(s, State::kSilent, why + " on " + name);
        return;
    }
    HelloRecord record{};
    if (!f.hello(handle, s.spec.address, &record)) {
        const std::string why = last_failure();
        fail(s, State::kSilent, "no answer to hello on " + name + why + wait_for_late_reply(f, handle));
        return;
    }
    if (s.spec.stream && !f.start_stream(handle, s.spec.address)) {
        fail(s, State::kGone, "cannot start the stream on " + name);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        ++counters_.opens;
    }
    events_(SensorEvent::info(s.spec.name, now_text(), name, s.spec.address, record));
    const bool again = s.was_open || s.state != State::kNew;
    s.was_open = true;
    s.backoff = std::chrono::milliseconds(0);
    s.stream_failures = 0;
    s.due = now;
    report(s, State::kOpen, again ? std::optional(SensorState::kReopened) : std::nullopt,
           again ? "opened " + name + " again" : "");
    if (!again) log_line("sensor " + s.spec.name + ": opened " + name);
}

void Scheduler::measure(Sensor& s, Clock::time_point now) {
    std::uint16_t value = 0;
    const Family& f = family(s.spec);
    if (!f.measure(s.handle, s.spec.address, &value)) {
        const std::string why = last_failure();
        fail(s, State::kSilent, "no answer to measure on " + where(s.spec) + why + wait_for_late_reply(f, s.handle));
        return;
    }
    take(s, value);
    // On schedule; a sensor that fell behind goes on from now, without a
    // burst to catch up.
    s.due += std::chrono::milliseconds(s.spec.measure_every_ms);
    if (s.due < now) s.due = now;
}

void Scheduler::read_stream(Sensor& s) {
    const Family& f = family(s.spec);
    for (int i = 0; i < kMaxReadsPerTurn; ++i) {
        const auto started = Clock::now();
        std::uint16_t value = 0;
        if (!f.stream_measure(s.handle, &value)) {
            if (++s.stream_failures >= options_.stream_failures) {
                fail(s, State::kSilent, "no stream result on " + where(s.spec));
            }
            return;
        }
        s.stream_failures = 0;
        take(s, value);
        if (Clock::now() - started > kBufferedRead) return;
    }
}

void Scheduler::take(Sensor& s, std::uint16_t value) {
    readings_(s.spec.name, now_text(), value);
    const std::lock_guard lock(mutex_);
    ++counters_.values;
}

void Scheduler::fail(Sensor& s, State state, const std::string& reason) {
    close(s);
    {
        const std::lock_guard lock(mutex_);
        ++counters_.failures;
    }
    s.backoff = s.backoff.count() == 0 ? options_.reopen_first : std::min(s.backoff * 2, options_.reopen_max);
    s.due = Clock::now() + s.backoff;
    report(s, state, state == State::kGone ? SensorState::kPortGone : SensorState::kSilent, reason);
}

void Scheduler::close(Sensor& s) {
    if (s.handle == nullptr) return;
    const Family& f = family(s.spec);
    if (s.spec.stream && s.state == State::kOpen) f.stop_stream(s.handle, s.spec.address);
    f.close(s.handle);
    s.handle = nullptr;
}

// Publishes and logs a change of state only: a sensor that stays away is
// reported once, not at every attempt.
void Scheduler::report(Sensor& s, State state, std::optional<SensorState> status, const std::string& reason) {
    const bool changed = s.state != state;
    s.state = state;
    if (!changed || !status) return;
    log_line("sensor " + s.spec.name + ": " + std::string(state_name(*status)) + ": " + reason);
    events_(SensorEvent::status(s.spec.name, now_text(), *status, reason));
}

void Scheduler::report_dropped() {
    if (queue_ == nullptr) return;
    for (SensorEvent& e : dropped_events(*queue_)) events_(std::move(e));
}

}  // namespace nemlo::gateway
