// Outputs: where the gateway's values and events go once they are taken.
//
// The scheduler and the workers produce plain data (sensor_event.h), the
// intake commits the values to the queue and keeps the queue's health
// accounts (intake.h); an output takes what it needs from that and renders
// it itself. The MQTT publisher is one output, the Home Assistant discovery
// another; a fan-out hands every call to each in turn, so adding one touches
// neither the scheduler nor the others.
//
// Calls come from the gateway's main thread, in this order: start(), then
// sensors(), readings(), event() and queue_health() as they happen, then
// stop(). An output that needs a thread of its own starts it in start().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "durable_queue.h"
#include "sensor_event.h"

namespace nemlo::gateway {

// Values a sensor lost since the gateway started: dropped from a full queue
// (the oldest) and not stored at all (a full or failing disk, with why).
struct SensorDrops {
    std::uint64_t full = 0;
    std::uint64_t unstored = 0;
    std::string reason;  // why not stored, naming the file
    std::uint64_t total() const { return full + unstored; }
    bool operator==(const SensorDrops& o) const {
        return full == o.full && unstored == o.unstored && reason == o.reason;
    }
};

// The queue's health as reported to the outputs: the running totals of the
// sensors whose losses grew since the last report, with the time of the
// report (the host's clock, as iso_time() gives it).
struct QueueHealth {
    std::string time;
    std::map<std::string, SensorDrops> grown;
};

class Output {
public:
    virtual ~Output() = default;
    virtual void start() {}
    // The sensors configured now: at start and after every reload.
    virtual void sensors(const std::vector<SensorSpec>& /*sensors*/) {}
    // Values just committed to the queue, in queue order.
    virtual void readings(const std::vector<QueuedValue>& /*values*/) {}
    virtual void event(const SensorEvent& /*event*/) {}
    virtual void queue_health(const QueueHealth& /*health*/) {}
    // Delivers what it can within `timeout`, then stops.
    virtual void stop(std::chrono::milliseconds /*timeout*/) {}
};

// Every call to each output, in the order they were added; stop() in the
// reverse order, so an output that publishes through another stops first.
class Outputs final : public Output {
public:
    void add(Output& output) { outputs_.push_back(&output); }
    void start() override;
    void sensors(const std::vector<SensorSpec>& sensors) override;
    void readings(const std::vector<QueuedValue>& values) override;
    void event(const SensorEvent& event) override;
    void queue_health(const QueueHealth& health) override;
    void stop(std::chrono::milliseconds timeout) override;

private:
    std::vector<Output*> outputs_;
};

}  // namespace nemlo::gateway
