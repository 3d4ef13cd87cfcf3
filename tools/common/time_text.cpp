#include "time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace nemlo::common {

std::string iso_time(std::chrono::system_clock::time_point t, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Floor division, so times before 1970 keep a fraction in 0..1 s.
    std::int64_t seconds = ns / 1'000'000'000;
    std::int64_t fraction = ns % 1'000'000'000;
    if (fraction < 0) {
        fraction += 1'000'000'000;
        --seconds;
    }
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
#ifdef _WIN32
    (void)::gmtime_s(&utc, &whole);
#else
    ::gmtime_r(&whole, &utc);
#endif
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    if (decimals > 0) {
        std::int64_t scaled = fraction;
        for (int k = decimals; k < 9; ++k) scaled /= 10;
        n += static_cast<std::size_t>(
            std::snprintf(text + n, sizeof text - n, ".%0*lld", decimals, static_cast<long long>(scaled)));
    }
    std::snprintf(text + n, sizeof text - n, "Z");
    return text;
}

std::string seconds_text(std::chrono::steady_clock::duration d, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace nemlo::common
