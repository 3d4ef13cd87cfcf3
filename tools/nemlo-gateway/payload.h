// What the gateway publishes: topics, JSON payloads, host time, log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <Nemlo.h>

namespace nemlo::gateway {

using SystemClock = std::chrono::system_clock;

// UTC with microseconds: "2026-12-23T22:30:49.123456Z".
std::string iso_time(SystemClock::time_point t);

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);

struct Topics {
    std::string prefix;
    std::string host;

    std::string status() const { return prefix + "/" + host + "/status"; }
    std::string value(const std::string& sensor) const { return prefix + "/" + host + "/" + sensor + "/value"; }
    std::string info(const std::string& sensor) const { return prefix + "/" + host + "/" + sensor + "/info"; }
    std::string sensor_status(const std::string& sensor) const {
        return prefix + "/" + host + "/" + sensor + "/status";
    }
};

// {"sensor": NAME, "seq": N, "time": T, "value": V, "epoch": E}. The epoch
// names the queue that numbered seq (0: left out); seq values compare only
// within one epoch.
std::string value_payload(const std::string& sensor, std::int64_t seq, const std::string& time, std::uint32_t value,
                          std::int64_t epoch = 0);
// The hello record of one open, with where the sensor is.
std::string info_payload(const std::string& sensor, const std::string& where, int address, const HelloRecord& hello,
                         const std::string& time);
// {"sensor": NAME, "state": S, "reason": R, "time": T}, plus "dropped": N when given.
std::string status_payload(const std::string& sensor, std::string_view state, std::string_view reason,
                           const std::string& time, std::uint64_t dropped = 0);

// One line on stderr: "nemlo-gateway: TEXT". Thread-safe; never given secrets.
void log_line(std::string_view text);

}  // namespace nemlo::gateway
