// What several commands share: timed rows, pauses a stop signal cuts short,
// and the JSON acknowledgement of a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nemlo::cli {

using Clock = std::chrono::steady_clock;

enum class Timestamps { kNone, kSeconds, kIso };
// --timestamps (empty: seconds since the start) or --timestamps=iso;
// throws UsageError for anything else.
Timestamps timestamps_of(const std::string& text);

// The time column of a row taken at `got`: "1.234" or "2024-05-01T12:00:00.123Z".
struct RowClock {
    Timestamps timestamps = Timestamps::kNone;
    Clock::time_point start = Clock::now();
    std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::now();
    std::string time(Clock::time_point got) const;
};
// One result: "i,value", "i,time,value", or with --json the envelope with
// index, time and value; `rows` false: the value alone.
std::string result_line(bool json, bool rows, const RowClock& clock, std::uint64_t index, Clock::time_point got,
                        std::uint16_t value);
// "index,value" or "index,time,value"; none with --json.
std::string rows_header(bool json, Timestamps timestamps);

// Sleeps until `deadline`; false when a stop signal cut it short.
bool sleep_until(Clock::time_point deadline);

// "0.05", "3": a duration the user gave, as they would write it.
std::string short_seconds(std::chrono::milliseconds d);

// {"ok":true,"command":"flash save"} and the like: what a write prints with
// --json, where it prints nothing otherwise; `fields` without braces.
int print_done(bool json, const std::string& fields = {});

}  // namespace nemlo::cli
