// The intake: the workers' readings into the queue, and the queue's health
// accounts beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "durable_queue.h"
#include "output.h"

namespace nemlo::gateway {

// The workers' readings into the queue, a round at a time: what one round of
// Workers::wait (or of stopping) read from every worker is committed in one
// transaction, one fsync however many sensors, and only then is
// `committed` told of the values (the outputs' readings), so nothing is
// published that is not on disk. A round's readings are kept whatever else
// the round saw, a worker's end included.
//
// With a window, the readings of several rounds go in one commit: the round
// that comes `window` or later after the first reading waiting commits them
// all (or the one that brings max_batch of them). Every commit writes at
// least a page of the disk's cache, however few values it holds, so a few
// milliseconds of readings a commit write a fraction of the bytes; each
// value waits at most the window more before it is published. due() says
// when a round should come though no reading does; flush() commits what
// waits at once (when stopping).
class Intake {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::chrono::microseconds window{0};  // 0: every round commits
        std::size_t max_batch = 4096;
        std::function<Clock::time_point()> now;  // empty: the steady clock
    };
    using Committed = std::function<void(const std::vector<QueuedValue>&)>;
    Intake(DurableQueue& queue, Committed committed, Options options);
    Intake(DurableQueue& queue, Committed committed) : Intake(queue, std::move(committed), Options{}) {}
    // Workers::Sinks' reading and round.
    void reading(const std::string& sensor, const std::string& time, std::uint16_t value);
    void round();
    void flush();
    // Milliseconds (rounded up) until a round would commit the readings
    // waiting; -1: none wait.
    int due() const;
    // Readings taken in, and the pushes (transactions) they went in.
    std::uint64_t readings() const { return readings_; }
    std::uint64_t commits() const { return commits_; }

private:
    Clock::time_point now() const;

    DurableQueue& queue_;
    Committed committed_;
    Options options_;
    // Swapped, never reallocated once grown: the readings waiting, and the
    // batch being committed.
    std::vector<NewValue> pending_;
    std::vector<NewValue> batch_;
    Clock::time_point first_{};  // when the oldest reading waiting came
    std::uint64_t readings_ = 0;
    std::uint64_t commits_ = 0;
};

// The queue's losses, added up per sensor since the gateway started: values
// dropped from a full queue and values that could not be stored. check()
// after every round takes what the queue counted; the outputs hear of the
// sensors whose totals grew at most once per report_every (however many
// rounds lost values, and however long the broker is away, an output gets
// one running total per sensor, never a pile of reports). The log has the
// storage fault itself (the same one again at most once per log_every) and
// one line with the totals: at the first loss, then at most once per
// log_every, and once more from finish().
class QueueHealthMonitor {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::chrono::milliseconds report_every{1000};
        std::chrono::milliseconds log_every{30000};
        std::function<Clock::time_point()> now;  // empty: the steady clock
    };
    using Report = std::function<void(const QueueHealth&)>;
    QueueHealthMonitor(DurableQueue& queue, Report report, Options options);
    QueueHealthMonitor(DurableQueue& queue, Report report) : QueueHealthMonitor(queue, std::move(report), Options{}) {}

    void check();
    // Reports and logs what is left, whatever the time.
    void finish();
    const std::map<std::string, SensorDrops>& totals() const { return totals_; }

private:
    void collect();
    void report(bool last);
    Clock::time_point now() const;

    DurableQueue& queue_;
    Report report_;
    Options options_;
    std::map<std::string, SensorDrops> totals_;
    std::map<std::string, bool> grown_;     // since the last report
    std::map<std::string, bool> unlogged_;  // since the last log line
    bool reported_ = false;
    Clock::time_point last_report_{};
    bool logged_ = false;
    Clock::time_point last_log_{};
    std::map<std::string, Clock::time_point> faults_logged_;  // when each was last logged
};

}  // namespace nemlo::gateway
