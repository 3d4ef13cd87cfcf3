#include "exchange_model.h"

#include <algorithm>
#include <deque>

namespace nemlo::bench {

double byte_time_ms(std::uint32_t baud) noexcept { return 11'000.0 / static_cast<double>(baud); }

namespace {

// SerialLink's pause after every request byte.
constexpr double kPaceMs = 10.0;
constexpr std::uint32_t kResultBytes = 4;

// When a sleep due at `until` wakes up; `ms` is its length, which decides
// which overshoot it has.
double slept(double until, double ms, Delays delays) noexcept {
    return until + (ms <= 1.0 ? delays.short_ms : delays.long_ms);
}

}  // namespace

Limit limit_of(const std::vector<Step>& steps, std::uint32_t baud, Delays delays) {
    const double bt = byte_time_ms(baud);
    Limit out;
    double lib = 0;       // the library's own clock
    double deadline = 0;  // where the operation's last pause was due to end
    bool chained = false; // the next pause ends its length after that deadline
    double in_busy = 0;   // when the sensor has the last request byte so far
    double out_busy = 0;  // when the host has the last reply byte so far
    std::deque<double> arrivals;
    std::uint32_t wire_bytes = 0;
    double pauses = 0;

    // A pause on the chain: a late wake-up delays what follows, not the
    // next deadline.
    const auto pause = [&](double ms, double wire_ms) {
        deadline = (chained ? deadline : lib) + ms + wire_ms;
        lib = std::max(lib, slept(deadline, ms + wire_ms, delays));
        chained = true;
        pauses += ms;
    };
    const auto write = [&](const Step& s, bool paced) {
        for (std::uint32_t k = 0; k < s.bytes; ++k) {
            in_busy = std::max(lib, in_busy) + bt;
            if (paced) pause(kPaceMs, bt);
        }
        for (std::uint32_t k = 0; k < s.reply; ++k) {
            out_busy = std::max(in_busy, out_busy) + bt;
            arrivals.push_back(out_busy + delays.reply_ms);
        }
        wire_bytes += s.bytes + s.reply;
    };

    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Kind::kPacedWrite: write(s, true); break;
            case Step::Kind::kBurstWrite: write(s, false); break;
            case Step::Kind::kSleep: pause(s.ms, 0); break;
            case Step::Kind::kRead:
                if (s.ms > 0) pause(s.ms, 0);
                for (std::uint32_t k = 0; k < s.bytes && !arrivals.empty(); ++k) {
                    lib = std::max(lib, arrivals.front());
                    arrivals.pop_front();
                }
                // A read waits on the sensor: the next pause counts from its end.
                chained = false;
                break;
        }
    }
    out.limit_ms = lib;
    out.sum_ms = pauses + wire_bytes * bt;
    out.wire_end_ms = std::max(in_busy, out_busy);
    return out;
}

Limit stream_limit_of(std::uint32_t results, double lead_in_ms, std::uint32_t baud, Delays delays) {
    const double result_time = kResultBytes * byte_time_ms(baud);
    Limit out;
    // Time 0: the previous result has just been read, so the next one is
    // on the line and complete one result time later.
    double lib = 0;
    for (std::uint32_t i = 1; i <= results; ++i) {
        lib = std::max(lead_in_ms > 0 ? slept(lib + lead_in_ms, lead_in_ms, delays) : lib, i * result_time);
    }
    out.limit_ms = lib;
    out.sum_ms = results * (lead_in_ms + result_time);
    out.wire_end_ms = results * result_time;
    return out;
}

}  // namespace nemlo::bench
