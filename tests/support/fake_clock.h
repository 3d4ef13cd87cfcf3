// A clock for tests: time moves only when a sleep ends (at its deadline,
// `late_ns` after it) or when a test moves it, and every deadline slept to is
// kept, relative to nothing but the clock's own zero.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "os/clock.h"

namespace nemlo::test {

class FakeClock final : public Clock {
public:
    std::int64_t now = 0;
    // How late every sleep wakes up, as a loaded machine's do.
    std::int64_t late_ns = 0;
    std::vector<std::int64_t> deadlines;
    int precise_begun = 0;
    int precise_ended = 0;

    std::int64_t now_ns() noexcept override { return now; }
    void sleep_until_ns(std::int64_t deadline_ns) noexcept override {
        deadlines.push_back(deadline_ns);
        now = std::max(now, deadline_ns) + late_ns;
    }
    long begin_precise() noexcept override {
        ++precise_begun;
        return 50'000;
    }
    void end_precise(long) noexcept override { ++precise_ended; }
};

}  // namespace nemlo::test
