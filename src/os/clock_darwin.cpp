// macOS: Darwin has no clock_nanosleep, so the remainder until the monotonic
// deadline is slept again after every early wake-up.
#include <time.h>

#include <cstdint>

#include "os/clock.h"

namespace nemlo {
namespace {

class DarwinClock final : public Clock {
public:
    constexpr DarwinClock() noexcept = default;

    std::int64_t now_ns() noexcept override {
        timespec ts{};
        (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    void sleep_until_ns(std::int64_t deadline_ns) noexcept override {
        for (std::int64_t left = deadline_ns - now_ns(); left > 0; left = deadline_ns - now_ns()) {
            const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            (void)::nanosleep(&ts, nullptr);
        }
    }
};

constinit DarwinClock g_clock;

}  // namespace

Clock& monotonic_clock() noexcept { return g_clock; }

}  // namespace nemlo
