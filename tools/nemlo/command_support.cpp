#include "command_support.h"

#include <algorithm>
#include <ctime>

#include "command_table.h"
#include "format.h"
#include "output.h"
#include "signals.h"
#include "time_text.h"

namespace nemlo::cli {

Timestamps timestamps_of(const std::string& text) {
    if (text.empty()) return Timestamps::kSeconds;
    if (text == "iso") return Timestamps::kIso;
    throw UsageError("invalid timestamps '" + text + "' (--timestamps or --timestamps=iso)");
}

std::string RowClock::time(Clock::time_point got) const {
    if (timestamps == Timestamps::kSeconds) return common::seconds_text(got - start, 3);
    if (timestamps == Timestamps::kIso) {
        return common::iso_time(
            wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(got - start), 3);
    }
    return {};
}

std::string result_line(bool json, bool rows, const RowClock& clock, std::uint64_t index, Clock::time_point got,
                        std::uint16_t value) {
    const bool timed = clock.timestamps != Timestamps::kNone;
    const std::string time = clock.time(got);
    if (json) {
        std::string fields = "\"index\":" + std::to_string(index);
        if (timed) fields += ",\"time\":" + (clock.timestamps == Timestamps::kIso ? json_string(time) : time);
        return json_result(fields + ",\"value\":" + std::to_string(value));
    }
    if (!rows) return std::to_string(value);
    return std::to_string(index) + "," + (timed ? time + "," : "") + std::to_string(value);
}

std::string rows_header(bool json, Timestamps timestamps) {
    if (json) return {};
    return timestamps != Timestamps::kNone ? "index,time,value" : "index,value";
}

bool sleep_until(Clock::time_point deadline) {
    // A signal interrupts nanosleep, and the slices bound the delay should
    // one land just before the call.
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

std::string short_seconds(std::chrono::milliseconds d) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000.0);
    return text;
}

int print_done(bool json, const std::string& fields) { return json ? print(json_result(fields)) : kExitOk; }

}  // namespace nemlo::cli
