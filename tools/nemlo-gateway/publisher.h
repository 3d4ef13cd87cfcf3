// Publisher: the queue's values and the sensors' events onto the broker.
//
// A network thread here owns the connection: it connects, runs
// libmosquitto's loop on poll() (any descriptor number) and, whenever the connection fails or is lost
// (broker down, refused, a TLS or protocol error), tries again with a
// back-off, for as long as the gateway runs. Every failed attempt is
// counted and its reason kept; the log says so at the first failure and
// then at most once per report_every ("not connected for N s").
//
// A pump thread hands queued values to libmosquitto in queue order, QoS 1,
// at most max_in_flight unacknowledged at a time. Every QoS 1 publish
// (values, "online", "offline", info and status records) is registered under
// its packet id while this object's lock is held across mosquitto_publish,
// so the PUBACK callback, which takes the same lock, always finds it: an
// acknowledgement removes exactly the value it belongs to and nothing else.
// A value leaves the queue only on the PUBACK of the message that carried
// it. A connection lost with messages in flight ends that client: a new
// one sends them again (below), so the table of messages in flight starts
// empty on every connection; only while stopping does libmosquitto send
// what it holds again itself. At most max_in_flight values and
// kMaxControlInFlight records are in flight, far below the 65535 packet
// ids, so an id in the table is never reused while its message waits.
//
// A message the client refuses for good (a topic or payload MQTT does not
// allow) is logged and set aside: a value is moved out of the queue's
// pending values, an event is dropped. It never blocks what follows.
//
// A broker may also just close the connection on a message it will not
// take (an ACL that disconnects, a packet above its maximum, over MQTT
// 3.1.1 with no reason code to say so). libmosquitto would send the same
// messages again on every reconnect, so a close with messages in flight
// replaces the client with a new one (same options) and the values go out
// again from the queue, one message at a time, each only once the one
// before it was acknowledged. A message after which the connection is
// closed twice in a row while it alone is in flight is set aside as a
// refused one is (a value: its sensor's "refused" status counts it), and
// the values behind it go on. Closes while nothing is in flight, or while
// several messages are, set nothing aside.
//
// PREFIX/HOST/status holds "online" (retained, on every connect) and the
// will "offline" (retained), which stop() also publishes itself before a
// clean disconnect. Retained records (each sensor's info, and what other
// outputs ask for through retain()) are kept in memory and published again
// on every connect, so a broker that lost its store, or another node of a
// cluster, has them too. Sensor statuses wait in memory while disconnected:
// at most kMaxWaitingPerSensor per sensor (its oldest go first), and one
// "dropped" status per sensor, the latest running total, however long the
// broker is away.
//
// This is the gateway's MQTT output (output.h): the only place that renders
// MQTT payloads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "durable_queue.h"
#include "output.h"
#include "sensor_event.h"
#include "topics.h"

struct mosquitto;
struct mqtt5__property;

namespace nemlo::gateway {

struct PublisherOptions {
    BrokerSpec broker;
    Topics topics;
    std::size_t max_in_flight = 64;
    unsigned reconnect_min_s = 1;
    unsigned reconnect_max_s = 8;
    // The catch-up rate: at most this many values a second go out (a
    // backlog after an outage included); 0: as fast as the broker takes them.
    unsigned max_values_per_s = 0;
    // While not connected: how often the log says so.
    std::chrono::milliseconds report_every = std::chrono::seconds(30);
    // An attempt that has no CONNACK by then has failed.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // Told when one of the publisher's threads fails for good; empty: the
    // process gets SIGTERM.
    std::function<void(const std::string&)> on_fatal;
    // For tests of that last resort: "pump" or "network" makes that thread
    // throw once the broker acknowledged a value.
    std::string inject_fault;
};

class Publisher final : public Output {
public:
    // Throws std::runtime_error when the client cannot be set up (TLS, ...).
    Publisher(DurableQueue& queue, PublisherOptions options);
    ~Publisher() override;
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Starts connecting and the pump.
    void start() override;
    // New values wait in the queue.
    void notify();
    void readings(const std::vector<QueuedValue>& values) override;
    // A sensor's info (retained) or status, sent when connected.
    void event(const SensorEvent& e) override;
    // Each sensor whose losses grew: its "dropped" status.
    void queue_health(const QueueHealth& health) override;
    // A retained record on `topic`, published now (or once connected) and
    // again on every connect; an empty payload removes the broker's record
    // and is not published again.
    void retain(const std::string& topic, const std::string& payload);
    // Waits up to `timeout` for every queued value to be acknowledged, then
    // publishes "offline", disconnects and stops. Returns the values still
    // queued.
    std::uint64_t finish(std::chrono::milliseconds timeout);
    void stop(std::chrono::milliseconds timeout) override { finish(timeout); }

    struct Counters {
        std::uint64_t sent = 0;
        std::uint64_t acknowledged = 0;
        std::uint64_t connects = 0;
        std::uint64_t failed_attempts = 0;  // connection attempts that failed or were refused
        std::uint64_t set_aside = 0;        // values and events the client refused
    };
    Counters counters() const;
    bool connected() const;

    static constexpr std::size_t kMaxControlInFlight = 64;
    static constexpr std::size_t kMaxWaitingPerSensor = 32;
    // Acknowledged values kept for removal while the queue refuses it.
    static constexpr std::size_t kMaxUnremoved = 1000000;

private:
    struct InFlight {
        bool value = false;
        std::int64_t id = 0;           // the queue id of a value
        std::uint64_t generation = 0;  // of the queue file the id belongs to
        std::string sensor;            // whose value or record it is ("": the host's status)
        // A record's message, to send again on a new client (a value is
        // read from the queue again).
        std::string topic;
        std::string payload;
        bool retain = false;
        SensorState state{};  // of a status
    };
    // Values of one sensor the broker refused (a reason code of MQTT 5).
    struct Refusals {
        std::uint64_t count = 0;
        std::string reason;
        bool pending = false;  // grew since the last status
        std::chrono::steady_clock::time_point last_status{};
        std::chrono::steady_clock::time_point last_log{};
        bool logged = false;
    };
    struct Done {
        std::uint64_t generation;
        std::int64_t id;
    };

    static void on_connect(mosquitto*, void* self, int rc);
    static void on_disconnect(mosquitto*, void* self, int rc, const struct mqtt5__property*);
    static void on_publish(mosquitto*, void* self, int mid, int reason, const struct mqtt5__property*);
    void guarded(const char* name, const std::function<void()>& body);
    void network();
    // A client with this object's options, speaking v5_'s protocol.
    mosquitto* new_client();
    // The broker closed the connection while messages were in flight.
    // Returns the log lines of messages set aside.
    std::vector<std::string> closed_in_flight_locked();
    // One message at a time while probing, else within the windows.
    bool may_send_locked(bool value) const;
    void end_probe_if_done_locked();
    int loop_once(int timeout_ms);
    void wake_network();
    void pump();
    bool ready_locked() const;
    // The host's status "offline", retained, with the lock held: its packet
    // id, registered, or 0 when the client did not take it.
    int publish_offline_locked();
    // mosquitto_publish with the lock held, registering the packet id.
    int publish_locked(const std::string& topic, const std::string& payload, bool retain, bool value, std::int64_t id,
                       std::uint64_t generation, const std::string& sensor = {}, SensorState state = {});
    // The statuses and log lines of refusals that came due; the time the
    // next one is due, or nothing.
    std::optional<std::chrono::steady_clock::time_point> report_refusals_locked(std::unique_lock<std::mutex>& lock);
    // The queue file was replaced: its ids start again.
    void forget_values_locked(std::uint64_t generation);
    void attempt_failed(const std::string& reason);
    void short_connection(std::chrono::steady_clock::duration lasted);
    // The broker of the list tried now, and its name for the log.
    BrokerNode current_node_locked() const;
    std::string node_name_locked() const;
    // A lost connection's reason in words.
    std::string disconnect_reason(int rc) const;
    // A status to send once connected: a "dropped" one replaces the one
    // that waits for the same sensor.
    void wait_status_locked(const SensorEvent& e);
    void retain_locked(const std::string& topic, const std::string& payload);
    // Waits `how_long`, or until the calling thread (the pump or the
    // network thread) is told to stop.
    void sleep_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds how_long, bool pump);

    DurableQueue& queue_;
    const PublisherOptions options_;
    mosquitto* mosq_ = nullptr;
    int wake_[2] = {-1, -1};  // wakes the network thread's poll

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;          // the pump stops
    bool stop_network_ = false;  // the network thread stops
    bool connected_ = false;
    bool say_online_ = false;
    std::string refusal_;         // the broker's reason for refusing the last CONNECT
    std::uint64_t notified_ = 1;  // notify() calls (plus one: the queue may hold values from before)
    std::uint64_t seen_ = 0;      // notifications the pump has read the queue for
    std::int64_t cursor_ = 0;     // the last queue id handed to the client
    std::uint64_t cursor_generation_ = 0;
    std::map<int, InFlight> in_flight_;  // packet id -> what it carries
    std::size_t values_in_flight_ = 0;
    std::vector<Done> acked_;
    std::vector<Done> refused_;
    // Removals the queue refused (a full disk), and when to try again.
    bool removals_failing_ = false;
    std::chrono::steady_clock::time_point retry_removals_;
    std::string removal_fault_;
    std::chrono::steady_clock::time_point last_removal_log_;
    std::string read_fault_;  // why the queue could not be read, while it cannot
    std::chrono::steady_clock::time_point last_read_log_;
    struct Waiting {
        std::string sensor;
        SensorState state;
        std::string payload;
    };
    std::deque<Waiting> events_;
    std::map<std::string, std::size_t> waiting_per_sensor_;
    std::map<std::string, Refusals> refusals_;
    bool refusals_pending_ = false;
    std::optional<std::chrono::steady_clock::time_point> refusal_due_;
    // After the broker closed the connection on messages in flight: one
    // message at a time until every value handed over up to probe_until_
    // (of the queue file probe_generation_) is acknowledged or set aside.
    bool probing_ = false;
    std::int64_t probe_until_ = 0;
    std::uint64_t probe_generation_ = 0;
    // The message that was alone in flight at the last such close, and how
    // many closes in a row it was.
    std::uint64_t rewinds_ = 0;  // such closes, to tell the pump what it read is stale
    std::string struck_;
    int strikes_ = 0;
    bool online_struck_ = false;  // "online" was set aside: the broker closes on it
    // MQTT 5 until a broker says it speaks only 3.1.1.
    bool v5_ = true;
    bool fall_back_ = false;     // the last CONNECT was refused for its protocol version
    int closed_unanswered_ = 0;  // MQTT 5 CONNECTs in a row the broker closed without a CONNACK
    std::string client_id_;
    std::size_t node_ = 0;  // the broker of options_.broker.nodes tried now
    // The catch-up rate's bucket.
    double tokens_ = 0;
    std::chrono::steady_clock::time_point tokens_at_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> pace_due_;
    int short_runs_ = 0;  // connections in a row that the broker ended within seconds
    bool clash_logged_ = false;
    std::chrono::steady_clock::time_point last_clash_log_;
    // Retained records by topic; `due` lists those to publish (again).
    std::map<std::string, std::string> retained_;
    std::deque<std::string> due_;
    Counters counters_;
    // Not connected since, and what the log has said about it.
    std::chrono::steady_clock::time_point down_since_;
    std::chrono::steady_clock::time_point last_report_;
    bool reported_down_ = false;
    std::string last_failure_;
    std::thread network_;
    std::thread thread_;
};

}  // namespace nemlo::gateway
