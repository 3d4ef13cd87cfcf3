// macOS: Darwin has no clock_nanosleep, so the remainder until the monotonic
// deadline is slept again after every early wake-up.
#include <time.h>

#include <cstdint>

#include "os/clock.h"

namespace nemlo {
namespace {

std::int64_t now_ns() noexcept {
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void pause_ms(std::uint32_t ms) noexcept {
    const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(ms) * 1'000'000;
    for (std::int64_t left = deadline - now_ns(); left > 0; left = deadline - now_ns()) {
        const timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
        (void)::nanosleep(&ts, nullptr);
    }
}

}  // namespace nemlo
