#include "session.h"

#include <cerrno>

#include "NemloExt.h"
#include "bridge_latency.h"
#include "format.h"
#include "output.h"
#include "probe.h"
#include "signals.h"
#include "tools_api/failure.h"
#include "tools_api/operations.h"

namespace nemlo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// A system error as the end of a message: what a hung-up port reports
// (EIO from a terminal whose other side closed, end of file with no errno)
// in the words a user knows.
std::string call_failure(int error) {
    if (error == 0 || error == EIO || error == ENXIO || error == EPIPE || error == ENODEV) {
        return "port closed by the other end";
    }
    return error_text(error);
}

// The time-outs each family's operations set again after the listening
// (the serial family's as its link sets them at open; drivers such as
// Win32's keep the ones set last).
CommTimeouts restore_timeouts_of(bool usb) {
    constexpr CommTimeouts kSerialReadTimeouts{50, 50, 100, 0, 0};
    return usb ? tools::kUsbReadTimeouts : kSerialReadTimeouts;
}

}  // namespace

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

Failure Session::open_failure_kind() const {
    // The library's own reason for the failed open, where it gave one.
    switch (open_reason_) {
        case tools::FailureReason::no_such_port:
        case tools::FailureReason::not_serial:
        case tools::FailureReason::no_usb_driver:
        case tools::FailureReason::no_such_bridge:
            return Failure::kNoPort;
        case tools::FailureReason::permission:
            return Failure::kPermission;
        case tools::FailureReason::busy:
            return Failure::kBusy;
        case tools::FailureReason::hung_up:
            return Failure::kNoReply;
        case tools::FailureReason::none:
        case tools::FailureReason::settings:
            break;
    }
    // Else the reasons open_failure_reason() and the USB lookup give.
    const auto says = [this](const char* words) { return open_failure_.find(words) != std::string::npos; };
    if (says(": permission denied")) return Failure::kPermission;
    if (says(": in use by another program")) return Failure::kBusy;
    if (says(": no such file") || says(": not a serial port") || says(": no FTDI device") || says(": no USB driver")) {
        return Failure::kNoPort;
    }
    return Failure::kFailed;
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
        open_reason_ = tools::FailureReason::no_usb_driver;
        return false;
    }
    Handle handle = nullptr;
    tools::clear_failure();
    if (family().open_port(*trace_, target_.name.c_str(), target_.baud, &handle) == 0) {
        open_reason_ = tools::thread_failure().reason;
        open_failure_ = "cannot open " + target_.where + ": " +
                        (family().usb ? usb_open_failure() : open_failure_reason(target_.name));
        return false;
    }
    handle_ = handle;
    open_ = true;
    // The USB family's bridges are FTDI's, behind their latency timer.
    bridge_latency_ = family().usb ? std::chrono::milliseconds(16) : bridge_latency(target_.name);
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

int Session::fail(const std::string& operation, const std::string& at, std::optional<std::uint8_t> ack,
                  const std::string& after) {
    // What the exchange showed, before the listening adds to the record.
    std::string message =
        stop_requested() ? operation + (at.empty() ? "" : " " + at) + " interrupted" : failure(operation, at, ack);
    const std::uint32_t late = settle();
    if (late != 0 && !stop_requested()) {
        // The sensor did answer, too late for the read: not a matter of
        // address or speed.
        const std::string hint = " - check --address and --baud";
        if (message.ends_with(hint)) message.resize(message.size() - hint.size());
        message += " - " + std::to_string(late) + " bytes came late and were dropped (a slow sensor or line?)";
    }
    return report(message + after, Failure::kNoReply);
}

std::chrono::milliseconds Session::reply_window() const {
    // Rounded down: where a result takes under a millisecond, a look.
    const std::uint32_t rate = target_.baud != 0 ? target_.baud : kAssumedBaud;
    return std::chrono::milliseconds(kResultBits * 1000 / rate) + bridge_latency_;
}

std::chrono::milliseconds Session::line_window() const {
    return std::chrono::milliseconds(tools::quiet_window_ms(target_.baud));
}

Session::Listening Session::listen(std::chrono::milliseconds window, std::chrono::milliseconds limit) {
    if (trace_ == nullptr || !open_) return {};
    // The vendor's library keeps the time-outs set at open: listening with
    // them would take 0.8 s a window.
    if (family().usb && !usb_->per_call_timeouts()) return {};
    // Whatever stop signal came, the listening is short: it runs to its end.
    const WholeExchanges whole(*this);
    const auto window_ms = static_cast<std::uint32_t>(window.count());
    const auto limit_ms = static_cast<std::uint32_t>(std::max(limit, window).count());
    const tools::QuietLine line =
        tools::wait_quiet(*trace_, handle_, window_ms, limit_ms, restore_timeouts_of(family().usb));
    return {line.quiet, line.line_ok, line.dropped};
}

bool Session::nothing_in_flight() {
    watch_start_ = Clock::now();
    const Listening l = listen(line_window(), std::chrono::milliseconds(0));
    // A line that fails is no source of stray bytes; the exchange that
    // follows says what went wrong.
    return l.quiet || !l.line_ok;
}

bool Session::line_quiet(std::chrono::milliseconds limit) {
    // Draining (a limit): the library's window, as its own stop drains.
    std::chrono::milliseconds window = limit.count() != 0 ? line_window() : reply_window();
    if (watch_start_) {
        const auto watched = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *watch_start_);
        if (watched < kWatchSpan) window = std::max(window, kWatchSpan - watched);
        watch_start_.reset();
    }
    const Listening l = listen(window, limit);
    return l.quiet || !l.line_ok;
}

std::uint32_t Session::settle() {
    const std::chrono::milliseconds window{NEMLOEXT_LATE_REPLY_MS};
    return listen(window, stop_requested() ? window : kSettleLimit).dropped;
}

std::string Session::stop_command() const {
    // Quoted for the shell where it has to be: a description, a path with
    // a space.
    const auto quoted = [](const std::string& word) {
        const bool plain = !word.empty() && word.find_first_not_of(
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                "0123456789_/.:,+=@%-") == std::string::npos;
        if (plain) return word;
#ifdef _WIN32
        // Command Prompt and PowerShell both take double quotes.
        std::string quoted_word = "\"";
        for (const char c : word) quoted_word += c == '"' ? std::string("\\\"") : std::string(1, c);
        return quoted_word + "\"";
#else
        std::string text = "'";
        for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return text + "'";
#endif
    };
    std::string command = "nemlo ";
    if (family().usb) {
        command += "--usb " + quoted(target_.name);
    } else {
        command += quoted(target_.where);  // the port as the user named it
    }
    if (target_.address != 1) command += " --address " + std::to_string(target_.address);
    return command + " stop";
}

int Session::fail_unrequested() const {
    return report("sensor " + std::to_string(target_.address) + " on " + target_.where +
                      " is sending unrequested data (still streaming?) - run " + stop_command(),
                  Failure::kUnrequested);
}

}  // namespace nemlo::cli
