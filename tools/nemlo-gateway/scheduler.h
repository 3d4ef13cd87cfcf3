// Scheduler: the one thread that talks to the sensors of one process.
//
// The library serialises every exchange of the process behind one lock, so
// nothing is gained by a thread per sensor (the gateway runs one worker
// process per port instead, each with a scheduler of its own; worker.h):
// this thread reads the streaming
// sensors in turn (a turn reads the backlog, then waits once for the next
// result, up to the library's time-out), runs the periodic measures that are
// due before every turn, and reopens
// sensors that failed, with a back-off per sensor, while the others go on.
// Values and events leave as plain data: a reading (sensor, host time,
// value) to the reading sink, which commits it to the queue before anyone
// may publish it.
//
// Opening a sensor: open the port (a USB bridge by its description as
// configured), stop any stream a previous run left going and read the line
// until it is quiet for one read's time-out, hello (its record goes to the
// info topic), and for a streaming sensor start stream. A failed exchange closes
// the port (stopping a stream first) and schedules a reopen; state changes
// go to the sensor's status topic: "silent", "port gone", "reopened",
// "dropped" (values dropped from a full queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Nemlo.h>

#include "config.h"
#include "durable_queue.h"
#include "sensor_event.h"

namespace nemlo::gateway {

struct SchedulerOptions {
    std::chrono::milliseconds reopen_first{250};
    std::chrono::milliseconds reopen_max{8000};
    // A streaming sensor whose reads fail this many times in a row is silent.
    int stream_failures = 3;
};

// The "dropped" status of every sensor that lost values from a full queue
// since the last call (logged by whoever adds them up, not here: a full
// queue drops at every round).
std::vector<SensorEvent> dropped_events(DurableQueue& queue);

class Scheduler {
public:
    using EventSink = std::function<void(SensorEvent)>;
    using ValueSink = std::function<void(const QueuedValue&)>;
    // One value as taken: the sensor's name, the host's time, the value.
    using ReadingSink = std::function<void(const std::string& sensor, const std::string& time, std::uint16_t value)>;

    // Readings go to `readings` as they are taken.
    Scheduler(ReadingSink readings, EventSink events, SchedulerOptions options = {});
    // Readings are pushed into `queue`, then `values` hears of them; values
    // the queue dropped are reported as events after every round.
    Scheduler(DurableQueue& queue, EventSink events, ValueSink values, SchedulerOptions options = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the thread on these sensors.
    void start(std::vector<SensorSpec> sensors);
    // Hands a new set of sensors to the thread: unchanged ones keep running,
    // removed and changed ones are stopped and closed, new ones opened.
    void reconfigure(std::vector<SensorSpec> sensors);
    // Stops every stream, closes every port and joins the thread.
    void stop();

    // Exchanges done so far (for the benchmark and the tests).
    struct Counters {
        std::uint64_t values = 0;
        std::uint64_t opens = 0;
        std::uint64_t failures = 0;
    };
    Counters counters() const;

private:
    using Clock = std::chrono::steady_clock;
    enum class State { kNew, kOpen, kSilent, kGone };

    struct Sensor {
        SensorSpec spec;
        DeviceHandle handle = nullptr;
        State state = State::kNew;
        bool was_open = false;
        Clock::time_point due{};  // next measure, or next open attempt
        std::chrono::milliseconds backoff{0};
        int stream_failures = 0;
    };

    void run();
    void apply(std::vector<SensorSpec> sensors);
    void try_open(Sensor& s, Clock::time_point now);
    void measure(Sensor& s, Clock::time_point now);
    void read_stream(Sensor& s);
    void take(Sensor& s, std::uint16_t value);
    void fail(Sensor& s, State state, const std::string& reason);
    void close(Sensor& s);
    void finish(Sensor& s);
    void report(Sensor& s, State state, std::optional<SensorState> status, const std::string& reason);
    void report_dropped();

    DurableQueue* queue_ = nullptr;  // set when the scheduler pushes into a queue itself
    ReadingSink readings_;
    EventSink events_;
    const SchedulerOptions options_;

    // Thread only.
    std::vector<Sensor> sensors_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::optional<std::vector<SensorSpec>> next_config_;
    Counters counters_;
    std::thread thread_;
};

}  // namespace nemlo::gateway
