// How long a stream has gone without a result, counting only the time the
// tool spent waiting on the line: not the time it was stopped (^Z, SIGSTOP)
// nor the time it spent writing a result to a reader that did not keep up.
// The sensor went on sending meanwhile; its results wait on the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace nemlo::cli {

class SilenceClock {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    explicit SilenceClock(std::chrono::milliseconds limit, Now now = Clock::now)
        : limit_(limit), now_(std::move(now)) {}

    // A wait on the line begins; `continues` is how often the tool has been
    // continued after a stop so far.
    void begin_wait(std::uint32_t continues) {
        wait_start_ = now_();
        continues_ = continues;
    }
    // The wait ends. A wait the tool was stopped in counts for nothing: how
    // much of it was spent stopped is unknown, and it lasted one read at most.
    void end_wait(std::uint32_t continues) {
        if (continues == continues_) silent_ += now_() - wait_start_;
    }
    // A result came: the silence starts again.
    void result() { silent_ = Clock::duration::zero(); }

    bool expired() const { return silent_ >= limit_; }
    // How long the next wait may last before the silence is up.
    Clock::duration remaining() const { return expired() ? Clock::duration::zero() : limit_ - silent_; }

private:
    std::chrono::milliseconds limit_;
    Now now_;
    Clock::duration silent_{};
    Clock::time_point wait_start_{};
    std::uint32_t continues_ = 0;
};

}  // namespace nemlo::cli
