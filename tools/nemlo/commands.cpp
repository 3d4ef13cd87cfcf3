#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <span>
#include <string>

#include "format.h"

namespace nemlo::cli {
namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int signal_number) {
    if (g_stop != 0) {
        // Asked twice: the loop is not getting anywhere, leave at once.
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    g_stop = 1;
}

// Every result line is flushed at once: a script reading a pipe sees each
// measurement as it is taken, not when a buffer fills.
bool write_line(std::FILE* out, const std::string& line) {
    return std::fputs(line.c_str(), out) >= 0 && std::fputc('\n', out) != EOF && std::fflush(out) == 0;
}

int write_failed(const std::string& name) {
    report("cannot write to " + name);
    return kExitFailed;
}

int print(const std::string& line) { return write_line(stdout, line) ? kExitOk : write_failed("stdout"); }

// Sleeps until `deadline`; false when a stop signal cut it short. A signal
// interrupts nanosleep, and the slices bound the delay should one land just
// before the call.
bool sleep_until(Clock::time_point deadline) {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    for (;;) {
        if (g_stop != 0) return false;
        const auto now = Clock::now();
        if (now >= deadline) return true;
        const auto wait = std::min<Clock::duration>(deadline - now, kSlice);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        (void)::nanosleep(&ts, nullptr);
    }
}

// The results-per-second line on a terminal's stderr, redrawn in place at
// most four times a second. When the results go to the same terminal the
// line is wiped before each result and drawn again after it.
class RateDisplay {
public:
    RateDisplay(bool enabled, bool shares_terminal) : enabled_(enabled), shares_terminal_(shares_terminal) {}

    void started(Clock::time_point now) {
        window_start_ = now;
        window_count_ = 0;
    }

    void before_result() {
        if (shares_terminal_) erase();
    }

    void after_result(Clock::time_point now) {
        if (!enabled_) return;
        ++window_count_;
        const auto elapsed = now - window_start_;
        if (elapsed >= kRedraw) {
            const double seconds = std::chrono::duration<double>(elapsed).count();
            char text[64];
            std::snprintf(text, sizeof text, "%.1f results/s", static_cast<double>(window_count_) / seconds);
            text_ = text;
            window_start_ = now;
            window_count_ = 0;
            draw();
        } else if (shares_terminal_ && !text_.empty()) {
            draw();
        }
    }

    void finish() { erase(); }

private:
    static constexpr auto kRedraw = std::chrono::milliseconds(250);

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
    bool shown_ = false;
    std::string text_;
    Clock::time_point window_start_{};
    std::uint64_t window_count_ = 0;
};

std::string index_value_json(std::uint64_t index, std::uint32_t value) {
    return "{\"index\":" + std::to_string(index) + ",\"value\":" + std::to_string(value) + "}";
}

}  // namespace

void report(const std::string& message) {
    std::fputs(message.c_str(), stderr);
    std::fputc('\n', stderr);
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a sleeping loop wakes up to look at the flag.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

bool Session::open() {
    DeviceHandle handle = nullptr;
    if (family().open_port(target_.name.c_str(), target_.baud, &handle) == 0) return false;
    handle_ = handle;
    open_ = true;
    return true;
}

bool Session::close() {
    if (!open_) return true;
    open_ = false;
    return family().close_port(handle_) != 0;
}

std::string Session::no_reply(const char* operation) const {
    return "no reply from sensor " + std::to_string(target_.address) + " on " + target_.where + " (" + operation + ")";
}

int Session::fail(const char* operation) const {
    report(no_reply(operation));
    return kExitFailed;
}

int run_hello(Session& session) {
    HelloRecord record{};
    if (session.family().hello(session.handle(), session.address(), &record) == 0) return session.fail("hello");
    const HelloFields fields{record.byte0, record.byte1, record.word0, record.word1, record.word2};
    return print(session.json() ? hello_json(fields) : hello_text(fields));
}

int run_measure(Session& session, const MeasureRequest& request) {
    auto next = Clock::now();
    for (std::uint32_t i = 0; i < request.count; ++i) {
        if (i != 0 && !sleep_until(next)) break;
        if (stop_requested()) break;
        next = Clock::now() + request.interval;
        std::uint16_t value = 0;
        if (session.family().measure(session.handle(), session.address(), &value) == 0) {
            return session.fail("measure");
        }
        const int status = print(session.json() ? index_value_json(i, value) : std::to_string(value));
        if (status != kExitOk) return status;
    }
    return kExitOk;
}

int run_stream(Session& session, const StreamRequest& request) {
    const Family& family = session.family();
    if (!session.json() && !write_line(request.out, "index,value")) return write_failed(request.out_name);

    RateDisplay rate(::isatty(STDERR_FILENO) != 0, request.out == stdout && ::isatty(STDOUT_FILENO) != 0);
    if (family.start_stream(session.handle(), session.address()) == 0) {
        // Part of the request may have gone out; a stop costs nothing.
        (void)family.stop_stream(session.handle(), session.address());
        return session.fail("stream start");
    }
    const auto start = Clock::now();
    rate.started(start);

    std::string failure;
    for (std::uint64_t index = 0; !stop_requested(); ++index) {
        if (request.count && index >= *request.count) break;
        if (request.duration && Clock::now() - start >= *request.duration) break;
        std::uint16_t value = 0;
        if (family.get_stream_measure(session.handle(), &value) == 0) {
            // A signal during the wait is a stop, not a silent sensor.
            if (!stop_requested()) failure = session.no_reply("stream");
            break;
        }
        rate.before_result();
        const std::string line =
            session.json() ? index_value_json(index, value) : std::to_string(index) + "," + std::to_string(value);
        if (!write_line(request.out, line)) {
            failure = "cannot write to " + request.out_name;
            break;
        }
        rate.after_result(Clock::now());
    }

    const bool stopped = family.stop_stream(session.handle(), session.address()) != 0;
    rate.finish();
    if (failure.empty() && !stopped) failure = session.no_reply("stream stop");
    if (!failure.empty()) {
        report(failure);
        return kExitFailed;
    }
    return kExitOk;
}

int run_param_get(Session& session, std::uint8_t first, std::uint8_t count) {
    std::uint8_t data[255];
    if (session.family().read_custom_parameter(session.handle(), session.address(), first, count, data) == 0) {
        return session.fail("param get");
    }
    const std::span<const std::uint8_t> bytes(data, count);
    return print(session.json() ? "{\"first\":" + std::to_string(first) + ",\"bytes\":" + json_array(bytes) + "}"
                                : hex_bytes(bytes));
}

int run_param_get_code(Session& session, std::uint32_t code) {
    std::int32_t value = 0;
    if (session.family().read_parameter(session.handle(), session.address(), static_cast<std::int32_t>(code), &value) ==
        0) {
        return session.fail("param get");
    }
    const std::string text = std::to_string(static_cast<std::uint32_t>(value));
    return print(session.json() ? "{\"code\":" + std::to_string(code) + ",\"value\":" + text + "}" : text);
}

int run_param_set(Session& session, std::uint8_t first, const std::vector<std::uint8_t>& bytes) {
    if (session.family().write_custom_parameter(session.handle(), session.address(), first,
                                                static_cast<std::int32_t>(bytes.size()), bytes.data()) == 0) {
        return session.fail("param set");
    }
    return kExitOk;
}

int run_param_set_code(Session& session, std::uint32_t code, std::uint32_t value) {
    if (session.family().write_parameter(session.handle(), session.address(), static_cast<std::int32_t>(code),
                                         static_cast<std::int32_t>(value)) == 0) {
        return session.fail("param set");
    }
    return kExitOk;
}

int run_flash_save(Session& session) {
    if (session.family().flush_to_flash(session.handle(), session.address()) == 0) {
        return session.fail("flash save");
    }
    return kExitOk;
}

int run_flash_restore(Session& session) {
    if (session.family().restore_from_flash(session.handle(), session.address()) == 0) {
        return session.fail("flash restore");
    }
    return kExitOk;
}

int run_raw(Session& session, const std::vector<std::uint8_t>& request, std::uint32_t reply_length) {
    const auto request_length = static_cast<std::uint32_t>(request.size());
    if (reply_length == 0) {
        if (session.family().custom_cmd(session.handle(), request.data(), request_length, nullptr, nullptr) == 0) {
            return session.fail("raw");
        }
        return kExitOk;
    }
    std::vector<std::uint8_t> reply(reply_length);
    // Preset to the length asked for: the serial family lowers it to the
    // count received, the USB family leaves it (it fails a short reply).
    std::uint32_t received = reply_length;
    if (session.family().custom_cmd(session.handle(), request.data(), request_length, reply.data(), &received) == 0) {
        return session.fail("raw");
    }
    const std::span<const std::uint8_t> bytes(reply.data(), std::min(received, reply_length));
    return print(session.json() ? "{\"reply\":" + json_array(bytes) + "}" : hex_bytes(bytes));
}

}  // namespace nemlo::cli
