// What every part of the gateway shares: the host's clock as text and the log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nemlo::gateway {

using SystemClock = std::chrono::system_clock;

// UTC with microseconds: "2026-12-23T22:30:49.123456Z".
std::string iso_time(SystemClock::time_point t);

// One line on stderr: "nemlo-gateway: TEXT". Thread-safe; never given secrets.
void log_line(std::string_view text);

}  // namespace nemlo::gateway
