// Publisher: the queue's values and the sensors' events onto the broker.
//
// libmosquitto runs the connection on its own network thread
// (mosquitto_loop_start), reconnecting with a back-off. A pump thread here
// hands queued values to it in queue order, QoS 1, at most max_in_flight
// unacknowledged at a time; the PUBACK (on_publish) removes a value from the
// queue. After every (re)connect the pump starts again from the oldest value
// still queued, so whatever was in flight when the connection dropped goes
// out again: a subscriber may see a duplicate, never a gap.
//
// PREFIX/HOST/status holds "online" (retained, on every connect) and the
// will "offline" (retained), which stop() also publishes itself before a
// clean disconnect. Sensor events wait in memory while disconnected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "config.h"
#include "durable_queue.h"
#include "payload.h"
#include "scheduler.h"

struct mosquitto;

namespace nemlo::gateway {

struct PublisherOptions {
    BrokerSpec broker;
    Topics topics;
    std::size_t max_in_flight = 64;
    unsigned reconnect_min_s = 1;
    unsigned reconnect_max_s = 8;
};

class Publisher {
public:
    // Throws std::runtime_error when the client cannot be set up (TLS, ...).
    Publisher(DurableQueue& queue, PublisherOptions options);
    ~Publisher();
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Starts connecting and the pump.
    void start();
    // New values wait in the queue.
    void notify();
    // A sensor's info or status, sent when connected.
    void event(SensorEvent e);
    // Waits up to `timeout` for every queued value to be acknowledged, then
    // publishes "offline", disconnects and stops. Returns the values still
    // queued.
    std::uint64_t stop(std::chrono::milliseconds timeout);

    struct Counters {
        std::uint64_t sent = 0;
        std::uint64_t acknowledged = 0;
        std::uint64_t connects = 0;
    };
    Counters counters() const;

private:
    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc);
    static void on_publish(mosquitto*, void* self, int mid);
    void pump();
    bool ready_locked() const;

    DurableQueue& queue_;
    const PublisherOptions options_;
    mosquitto* mosq_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool connected_ = false;
    bool say_online_ = false;
    std::uint64_t generation_ = 0;           // connects so far
    bool more_ = true;                       // the queue may hold values past cursor_
    std::int64_t cursor_ = 0;                // the last queue id handed out on this connection
    std::map<int, std::int64_t> in_flight_;  // mid -> queue id
    std::set<int> early_acks_;               // PUBACKs that beat the pump's bookkeeping
    std::vector<std::int64_t> acked_;
    std::deque<SensorEvent> events_;
    std::set<int> control_mids_;
    Counters counters_;
    std::thread thread_;
};

}  // namespace nemlo::gateway
