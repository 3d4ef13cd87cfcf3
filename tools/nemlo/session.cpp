#include "session.h"

#include <cerrno>

#include "format.h"
#include "output.h"
#include "probe.h"
#include "signals.h"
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
    // The reasons open_failure_reason() and the USB lookup give.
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
        return report(operation + (at.empty() ? "" : " " + at) + " interrupted");
    }
    return report(failure(operation, at, ack), Failure::kNoReply);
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
    return report("sensor " + std::to_string(target_.address) + " on " + target_.where +
                      " is sending unrequested data (still streaming?) - run " + stop_command(),
                  Failure::kUnrequested);
}

}  // namespace nemlo::cli
