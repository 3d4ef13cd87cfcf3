#include "support/recording_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace nemlo::test {

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        if (i != 0) s += ' ';
        s += b;
    }
    return s;
}

std::string hex(const std::vector<std::uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

void RecordingPort::check_lock(const std::string& role) {
    fake_clock.now += call_ns;
    if (lock_is_free == nullptr || role == "open" || role == "close" || !lock_is_free()) return;
    unlocked.push_back(role);
    ADD_FAILURE() << role << " called without PortLock";
}

bool RecordingPort::fails(const std::string& role) {
    check_lock(role);
    const int nth = calls_[role]++;
    const auto it = failures_.find(role);
    return it != failures_.end() && std::find(it->second.begin(), it->second.end(), nth) != it->second.end();
}

Handle RecordingPort::open(const OpenRequest& request) noexcept {
    opens.push_back(request);
    open_names.emplace_back(request.name != nullptr ? request.name : "");
    trace_.push_back("open");
    return fails("open") ? invalid_handle() : open_result;
}

bool RecordingPort::close(Handle) noexcept {
    trace_.push_back("close");
    return !fails("close");
}

bool RecordingPort::get_state(Handle, Dcb& dcb) noexcept {
    trace_.push_back("get_state");
    if (fails("get_state")) return false;
    dcb = reported_state;
    return true;
}

bool RecordingPort::set_state(Handle, const Dcb& dcb) noexcept {
    trace_.push_back("set_state");
    applied_state = dcb;
    return !fails("set_state");
}

bool RecordingPort::set_timeouts(Handle, const CommTimeouts& timeouts) noexcept {
    trace_.push_back("set_timeouts " + std::to_string(timeouts.ReadIntervalTimeout) + " " +
                     std::to_string(timeouts.ReadTotalTimeoutMultiplier) + " " +
                     std::to_string(timeouts.ReadTotalTimeoutConstant) + " " +
                     std::to_string(timeouts.WriteTotalTimeoutMultiplier) + " " +
                     std::to_string(timeouts.WriteTotalTimeoutConstant));
    applied_timeouts = timeouts;
    return !fails("set_timeouts");
}

bool RecordingPort::setup_queues(Handle, std::uint32_t in_queue, std::uint32_t out_queue) noexcept {
    trace_.push_back("setup_queues " + std::to_string(in_queue) + " " + std::to_string(out_queue));
    return !fails("setup_queues");
}

bool RecordingPort::purge(Handle, std::uint32_t flags) noexcept {
    trace_.push_back("purge " + std::to_string(flags));
    return !fails("purge");
}

bool RecordingPort::set_event_mask(Handle, std::uint32_t mask) noexcept {
    trace_.push_back("set_event_mask " + std::to_string(mask));
    return !fails("set_event_mask");
}

bool RecordingPort::escape(Handle, std::uint32_t function) noexcept {
    trace_.push_back("escape " + std::to_string(function));
    return !fails("escape");
}

bool RecordingPort::write(Handle, const std::uint8_t* bytes, std::uint32_t n, std::uint32_t& written) noexcept {
    const int nth = calls_["write"];
    trace_.push_back("write " + hex(bytes, n));
    if (fails("write")) return false;
    const auto s = short_writes_.find(nth);
    written = s != short_writes_.end() ? s->second : n;
    wire.insert(wire.end(), bytes, bytes + std::min(written, n));
    return std::find(lying_writes_.begin(), lying_writes_.end(), nth) == lying_writes_.end();
}

bool RecordingPort::read(Handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& received,
                         const CommTimeouts& timeouts) noexcept {
    trace_.push_back("read " + std::to_string(n));
    read_timeouts.push_back(timeouts);
    received = 0;
    Reply r;
    if (!replies_.empty()) {
        r = std::move(replies_.front());
        replies_.pop_front();
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(r.bytes.size(), n));
    std::copy_n(r.bytes.begin(), count, buffer);
    received = count;
    if (fails("read")) return false;
    return r.ok;
}

void RecordingPort::sleep_ms(std::uint32_t ms) noexcept { trace_.push_back("sleep " + std::to_string(ms)); }

void RecordingPort::pause(Handle, PauseChain& chain, std::uint32_t ms, std::uint32_t wire_bits) noexcept {
    check_lock("pause");
    fake_clock.now -= call_ns;  // a pause's time is the clock's business
    trace_.push_back("sleep " + std::to_string(ms));
    pauses.push_back({ms, wire_bits});
    chain.pause_ns(static_cast<std::int64_t>(ms) * kNsPerMs, line_time_ns(wire_bits, baud));
}

}  // namespace nemlo::test
