// What nemlo-view knows of every host and sensor, built from the gateways'
// messages: the last minutes of each sensor's values (bounded by time and by
// count), its hello record, its state, and the gaps in its (epoch, seq)
// numbers. Every change becomes an event with a number of its own, kept in a
// bounded backlog so that a page that reconnects with Last-Event-ID gets
// what it missed. Not thread-safe: the server's one thread owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nemlo::view {

struct StateOptions {
    std::string topic_prefix = "nemlo";
    // Points older than this (before the sensor's newest) are dropped ...
    std::int64_t window_ms = 5 * 60 * 1000;
    // ... and never more than this many per sensor.
    std::size_t max_points = 4096;
    // Gaps remembered per sensor (the counters count them all).
    std::size_t max_gaps = 16;
    // Events kept for resumption.
    std::size_t backlog = 8192;
    // Hosts and sensors beyond these are not tracked (counted as refused).
    std::size_t max_sensors = 10000;
    std::size_t max_payload = 4096;
};

struct Point {
    std::int64_t t_ms;  // the gateway's time of the reading, ms since 1970
    std::uint32_t value;
};

// seq numbers never seen in one epoch: first..last.
struct Gap {
    std::int64_t epoch;
    std::int64_t first;
    std::int64_t last;
};

struct Sensor {
    std::string host;
    std::string name;
    std::deque<Point> points;
    bool has_value = false;
    std::uint32_t value = 0;
    std::string time;        // the last value's time as the gateway wrote it
    std::int64_t epoch = 0;  // of the last value
    std::int64_t seq = 0;    // the highest seq seen in that epoch
    std::uint64_t values = 0;
    std::uint64_t missing = 0;     // seq numbers skipped
    std::uint64_t gaps = 0;        // runs of them
    std::uint64_t duplicates = 0;  // a seq seen again, or an older one
    std::uint64_t epochs = 0;      // epoch changes seen
    std::deque<Gap> recent_gaps;
    std::string info;              // the hello record's JSON object, or ""
    std::string state = "online";  // "online", "silent", "port gone", "worker lost"
    std::string reason;
    std::string state_time;
    std::uint64_t dropped = 0;  // the gateway's running total of values dropped
};

struct Host {
    std::string name;
    bool online = false;
    bool known = false;  // its status topic was seen
    std::map<std::string, Sensor> sensors;
};

struct Event {
    std::uint64_t id;
    std::string type;  // "value", "sensor", "host", "broker"
    std::string data;  // one JSON object
};

class State {
public:
    explicit State(StateOptions options = {});

    // One message from a broker; `now_ms` stands in for a payload time that
    // is missing or unreadable. Returns the events it made (none when it
    // changes nothing or is not understood).
    std::vector<Event> apply(std::string_view topic, std::string_view payload, std::int64_t now_ms);

    // A broker connected or lost ("HOST:PORT"); an event when it changed.
    std::vector<Event> broker(const std::string& name, bool connected);

    // Every event after `id`, or nothing when that one has left the backlog
    // (or is unknown): the caller then sends a snapshot instead.
    std::optional<std::vector<Event>> since(std::uint64_t id) const;
    std::uint64_t last_id() const { return next_id_ - 1; }

    // Everything as one JSON object {"last_id":N,"brokers":[...],"hosts":[...]}, points
    // included as [[t_ms,value],...].
    std::string snapshot_json() const;
    // The Prometheus text exposition; `extra` is appended as it is.
    std::string metrics_text(const std::string& extra = {}) const;

    const std::map<std::string, Host>& hosts() const { return hosts_; }
    std::uint64_t refused() const { return refused_; }
    std::uint64_t messages() const { return messages_; }

    // A sensor's record for an event: everything but its points.
    static std::string sensor_json(const Sensor& s, bool with_points);

private:
    Event emit(std::string type, std::string data);
    Sensor* sensor(const std::string& host, const std::string& name);
    Host* host(const std::string& name);
    std::vector<Event> value(Sensor& s, std::string_view payload, std::int64_t now_ms);
    std::vector<Event> status(Sensor& s, std::string_view payload);
    std::vector<Event> info(Sensor& s, std::string_view payload);

    StateOptions options_;
    static std::string broker_json(const std::string& name, bool connected);

    std::map<std::string, Host> hosts_;
    std::map<std::string, bool> brokers_;
    std::size_t sensor_count_ = 0;
    std::deque<Event> backlog_;
    std::uint64_t next_id_ = 1;
    std::uint64_t refused_ = 0;
    std::uint64_t messages_ = 0;
};

// "2026-12-23T22:30:49.123456Z" as ms since 1970, or nothing.
std::optional<std::int64_t> parse_time_ms(std::string_view text);

// A JSON object of plain members, as the gateway writes them: strings,
// numbers, true, false, null. Nested values are checked and skipped.
struct JsonMember {
    enum class Kind { kString, kNumber, kBool, kNull, kOther } kind;
    std::string text;  // a string's value, a number's digits, "true"/"false"
};
std::optional<std::map<std::string, JsonMember>> parse_object(std::string_view text);

// A Prometheus label value with its backslashes, quotes and newlines escaped.
std::string label_value(std::string_view text);

}  // namespace nemlo::view
