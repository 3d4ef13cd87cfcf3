// Times as the tools print them.
#pragma once

#include <chrono>
#include <string>

namespace nemlo::common {

// ISO 8601 in UTC with `decimals` (0-9) digits of the second:
// "2024-05-01T12:00:00.123Z" for 3, "2024-05-01T12:00:00.123456Z" for 6.
std::string iso_time(std::chrono::system_clock::time_point t, int decimals);

// "1.5", "0.250": a duration in seconds with `decimals` digits.
std::string seconds_text(std::chrono::steady_clock::duration d, int decimals);

}  // namespace nemlo::common
