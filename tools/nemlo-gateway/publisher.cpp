#include "publisher.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "broker_rotation.h"
#include "payload.h"

namespace nemlo::gateway {

namespace {

// Removes (or sets aside) ids, each with the queue file it belongs to.
template <typename Done>
void apply(const std::vector<Done>& done, bool aside, DurableQueue& queue) {
    // Grouped so that each queue call carries one generation: {3, id 10}, {4, id 1}, {3, id 11}
    // become ids 10 and 11 for generation 3, then id 1 for generation 4. Empty input makes no
    // call.
    std::map<std::uint64_t, std::vector<std::int64_t>> by_generation;
    for (const Done& d : done) by_generation[d.generation].push_back(d.id);
    for (const auto& [generation, ids] : by_generation) {
        if (aside) {
            queue.set_aside(ids, generation);
        } else {
            queue.remove(ids, generation);
        }
    }
}

constexpr auto kLoopTimeout = std::chrono::milliseconds(100);
// The most a stop gives a connection to say "offline" and end cleanly.
constexpr auto kStopGoodbye = std::chrono::seconds(2);
constexpr auto kStorageRetry = std::chrono::milliseconds(1000);

std::string node_name(const BrokerNode& n) {
    return (n.host.find(':') != std::string::npos ? "[" + n.host + "]" : n.host) + ":" + std::to_string(n.port);
}

// What the client says about a failed call; errno for a system error.
std::string reason_of(int rc, int error) {
    // The caller saves errno right after the failed call and passes it in, because later calls may
    // overwrite it.
    if (rc == MOSQ_ERR_ERRNO) return error != 0 ? std::strerror(error) : "system error";
    const std::string text = mosquitto_strerror(rc);
    // Some of the client's codes have no text of their own.
    return text.rfind("Unknown", 0) == 0 ? text + " (libmosquitto error " + std::to_string(rc) + ")" : text;
}

// Refusals that trying again cannot mend: the message itself is wrong.
bool refused_for_good(int rc) {
    // Every other code counts as passing, and the message is kept for another try. A lasting
    // refusal missing from this list would be retried again and again and hold up the messages
    // behind it.
    return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
           rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

// What tells a message in flight from the others across reconnects: a value
// by its place in the queue, a record by its topic and payload.
std::string strike_key(bool value, std::uint64_t generation, std::int64_t id, const std::string& topic,
                       const std::string& payload) {
    if (value) return "value " + std::to_string(generation) + ":" + std::to_string(id);
    return "record " + topic + " " + payload;
}

// A sensor's "dropped" status from its running totals.
SensorEvent dropped_status(const std::string& sensor, const std::string& time, const SensorDrops& d) {
    std::string reason;
    if (d.full > 0) reason = "queue full: " + std::to_string(d.full) + " oldest values dropped";
    if (d.unstored > 0) {
        reason += (reason.empty() ? "" : "; ") + std::string("not stored: ") + std::to_string(d.unstored) +
                  " values (" + d.reason + ")";
    }
    return SensorEvent::status(sensor, time, SensorState::kDropped, reason + ", since the gateway started", d.total());
}

}  // namespace

Publisher::Publisher(DurableQueue& queue, PublisherOptions options) : queue_(queue), options_(std::move(options)) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    const BrokerSpec& b = options_.broker;
    client_id_ = b.client_id.empty() ? "nemlo-gateway-" + options_.topics.host : b.client_id;
    mosq_ = new_client();
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        mosquitto_destroy(mosq_);
        throw std::runtime_error(std::string("cannot set up the MQTT client: ") + std::strerror(error));
    }
}

mosquitto* Publisher::new_client() {
    const BrokerSpec& b = options_.broker;
    mosquitto* mosq = mosquitto_new(client_id_.c_str(), true, this);
    if (!mosq) throw std::runtime_error("cannot create the MQTT client");
    mosquitto_threaded_set(mosq, true);
    // MQTT 5 first: its acknowledgements carry a reason code, so a publish
    // the broker refuses (not authorised, ...) is told from one it took. A
    // broker that speaks only 3.1.1 refuses the CONNECT, and the next
    // attempt speaks 3.1.1.
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, v5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM,
                         static_cast<int>(options_.max_in_flight + kMaxControlInFlight + 1));
    mosquitto_connect_callback_set(mosq, on_connect);
    mosquitto_disconnect_v5_callback_set(mosq, on_disconnect);
    mosquitto_publish_v5_callback_set(mosq, on_publish);
    int rc = MOSQ_ERR_SUCCESS;
    if (!b.username.empty()) {
        rc =
            mosquitto_username_pw_set(mosq, b.username.c_str(), b.password_file.empty() ? nullptr : b.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !b.tls_ca.empty()) {
        rc = mosquitto_tls_set(mosq, b.tls_ca.c_str(), nullptr, b.tls_cert.empty() ? nullptr : b.tls_cert.c_str(),
                               b.tls_key.empty() ? nullptr : b.tls_key.c_str(), nullptr);
    }
    const std::string status = options_.topics.status();
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_will_set(mosq, status.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq);
        throw std::runtime_error(std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc));
    }
    return mosq;
}

Publisher::~Publisher() {
    if (thread_.joinable() || network_.joinable()) finish(std::chrono::milliseconds(0));
    mosquitto_destroy(mosq_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Publisher::start() {
    {
        const std::lock_guard lock(mutex_);
        // Set before the threads exist, so that the first failure report counts its seconds from
        // the start.
        down_since_ = last_report_ = std::chrono::steady_clock::now();
    }
    network_ = std::thread([this] { guarded("network", [this] { network(); }); });
    thread_ = std::thread([this] { guarded("pump", [this] { pump(); }); });
}

// A thread's last resort: what escapes it is logged and handed to
// on_fatal (by default a SIGTERM to this process, which stops the streams
// and publishes "offline"), never left to std::terminate.
void Publisher::guarded(const char* name, const std::function<void()>& body) {
    std::string what;
    try {
        body();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown exception";
    }
    const std::string text = std::string("the publisher's ") + name + " thread failed: " + what;
    log_line(text);
    // The handler runs on the failing thread itself, so it must not call stop(), which would join
    // that same thread.
    if (options_.on_fatal) {
        options_.on_fatal(text);
    } else {
        ::kill(::getpid(), SIGTERM);
    }
}

void Publisher::notify() {
    {
        const std::lock_guard lock(mutex_);
        // A counter instead of a flag: the pump compares it with the value it noted before reading
        // the queue, so a call that arrives during the read is not lost.
        ++notified_;
    }
    changed_.notify_all();
}

void Publisher::readings(const std::vector<QueuedValue>& /*values*/) { notify(); }

void Publisher::event(const SensorEvent& e) {
    {
        const std::lock_guard lock(mutex_);
        if (e.kind == SensorEvent::Kind::kInfo) {
            retain_locked(options_.topics.info(e.sensor), render_payload(e));
        } else {
            wait_status_locked(e);
        }
    }
    changed_.notify_all();
}

void Publisher::queue_health(const QueueHealth& health) {
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [sensor, drops] : health.grown) wait_status_locked(dropped_status(sensor, health.time, drops));
    }
    changed_.notify_all();
}

void Publisher::retain(const std::string& topic, const std::string& payload) {
    {
        const std::lock_guard lock(mutex_);
        retain_locked(topic, payload);
    }
    changed_.notify_all();
}

void Publisher::retain_locked(const std::string& topic, const std::string& payload) {
    auto [it, fresh] = retained_.try_emplace(topic, payload);
    if (!fresh && it->second == payload) return;
    it->second = payload;
    if (std::find(due_.begin(), due_.end(), topic) == due_.end()) due_.push_back(topic);
}

void Publisher::wait_status_locked(const SensorEvent& e) {
    std::string payload = render_payload(e);
    // A running total replaces the one that waits.
    if (e.state == SensorState::kDropped || e.state == SensorState::kRefused) {
        for (Waiting& w : events_) {
            if (w.sensor == e.sensor && w.state == e.state) {
                w.payload = std::move(payload);
                return;
            }
        }
    }
    std::size_t& waiting = waiting_per_sensor_[e.sensor];
    if (waiting >= kMaxWaitingPerSensor) {
        // The sensor's oldest status that is not its dropped total.
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->sensor == e.sensor && it->state != SensorState::kDropped && it->state != SensorState::kRefused) {
                events_.erase(it);
                --waiting;
                break;
            }
        }
    }
    ++waiting;
    events_.push_back({e.sensor, e.state, std::move(payload)});
}

Publisher::Counters Publisher::counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

bool Publisher::connected() const {
    const std::lock_guard lock(mutex_);
    return connected_;
}

void Publisher::on_connect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    if (rc != 0) {
        const std::lock_guard lock(p->mutex_);
        if (p->v5_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
            p->fall_back_ = true;
            return;
        }
        p->refusal_ = std::string("it refused the connection: ") +
                      (p->v5_ ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
        return;
    }
    {
        const std::lock_guard lock(p->mutex_);
        p->connected_ = true;
        p->say_online_ = !p->online_struck_;
        p->due_.clear();
        for (const auto& [topic, payload] : p->retained_) p->due_.push_back(topic);
        p->refusal_.clear();
        ++p->counters_.connects;
        ++p->notified_;
        p->reported_down_ = false;
    }
    log_line("connected to the broker " + p->node_name_locked() + (p->v5_ ? " (MQTT 5)" : " (MQTT 3.1.1)"));
    p->changed_.notify_all();
}

void Publisher::on_disconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
    auto* p = static_cast<Publisher*>(self);
    bool was_connected = false;
    {
        const std::lock_guard lock(p->mutex_);
        was_connected = p->connected_;
        p->connected_ = false;
        if (was_connected) p->down_since_ = p->last_report_ = std::chrono::steady_clock::now();
    }
    if (was_connected && rc != 0) {
        log_line("lost the broker " + p->node_name_locked() + " (" + p->disconnect_reason(rc) + "); reconnecting");
    }
    p->changed_.notify_all();
}

void Publisher::on_publish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*) {
    auto* p = static_cast<Publisher*>(self);
    {
        const std::lock_guard lock(p->mutex_);
        const auto it = p->in_flight_.find(mid);
        if (it == p->in_flight_.end()) return;  // not one of ours: nothing to remove
        // A reason code from 0x80 on is a refusal (MQTT 5; 3.1.1 has none):
        // the value never counts as delivered, it is set aside and its
        // sensor's status says so.
        const bool refused = reason >= 0x80;
        InFlight& f = it->second;
        if (f.value) {
            --p->values_in_flight_;
            if (refused) {
                p->refused_.push_back({f.generation, f.id});
                ++p->counters_.set_aside;
            } else {
                p->acked_.push_back({f.generation, f.id});
                ++p->counters_.acknowledged;
            }
        }
        if (refused && f.value) {
            Refusals& r = p->refusals_[f.sensor];
            ++r.count;
            r.reason = std::string(mosquitto_reason_string(reason)) + ", reason code " + std::to_string(reason);
            r.pending = true;
            p->refusals_pending_ = true;
        }
        // Taken (or refused with a reason): it was not what the broker
        // closed the connection on.
        if (!p->struck_.empty() && strike_key(f.value, f.generation, f.id, f.topic, f.payload) == p->struck_) {
            p->struck_.clear();
            p->strikes_ = 0;
        }
        p->in_flight_.erase(it);
        if (p->probing_) p->end_probe_if_done_locked();
    }
    p->changed_.notify_all();
}

std::string Publisher::disconnect_reason(int rc) const {
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
        return "another client connected with this gateway's client id " + client_id_ +
               ": is a second gateway running with the host name " + options_.topics.host +
               "? Give each its own --host-name or broker.client_id";
    }
    if (rc == MOSQ_ERR_KEEPALIVE) {
        return "no answer from the broker within 1.5 x keepalive_s (" +
               std::to_string(options_.broker.keepalive_s * 3 / 2) + " s): the network or the broker is gone";
    }
    if (rc >= 0x80 && v5_) return std::string("the broker closed the connection: ") + mosquitto_reason_string(rc);
    return reason_of(rc, 0);
}

int Publisher::publish_locked(const std::string& topic, const std::string& payload, bool retain, bool value,
                              std::int64_t id, std::uint64_t generation, const std::string& sensor, SensorState state) {
    int mid = 0;
    // The lock stays held: on_publish for this mid waits for it, and finds
    // the entry made here.
    const int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    wake_network();
    InFlight& f = in_flight_[mid];
    f = InFlight{value, id, generation, sensor, {}, {}, retain, state};
    if (!value) {
        f.topic = topic;
        f.payload = payload;
    }
    if (value) {
        ++values_in_flight_;
        ++counters_.sent;
    }
    return rc;
}

void Publisher::forget_values_locked(std::uint64_t generation) {
    // Their messages stay registered (their packet ids are still in use)
    // but remove nothing when acknowledged.
    for (auto& [mid, f] : in_flight_) {
        // The entry now counts as a control record. With 5 entries of which 3 are values, the
        // control count goes from 2 to 5 until the acknowledgements arrive.
        if (f.value) {
            f.value = false;
            --values_in_flight_;
        }
    }
    // These ids belong to the replaced file and name nothing in the new one, which is read from
    // its start.
    acked_.clear();
    refused_.clear();
    cursor_ = 0;
    cursor_generation_ = generation;
}

void Publisher::attempt_failed(const std::string& reason) {
    bool say = false;
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        ++counters_.failed_attempts;
        const auto now = std::chrono::steady_clock::now();
        last_failure_ = reason;
        if (!reported_down_ || now - last_report_ >= options_.report_every) {
            say = true;
            const auto down = std::chrono::duration_cast<std::chrono::seconds>(now - down_since_).count();
            text = "cannot connect to the broker " + node_name_locked() + ": " + reason + "; not connected for " +
                   std::to_string(down) + " s, " + std::to_string(counters_.failed_attempts) +
                   " attempts failed so far; retrying";
            reported_down_ = true;
            last_report_ = now;
        }
    }
    if (say) log_line(text);
}

// The wait gives up the lock and takes it again before returning, so callers must expect shared
// state to have changed. Other notifications on changed_ do not cut the sleep short.
void Publisher::sleep_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds how_long, bool pump) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    // The pump's sleeps end with stop_, the network thread's with stop_network_.
    changed_.wait_until(lock, until, [&] { return pump ? stop_ : stop_network_; });
}

bool Publisher::may_send_locked(bool value) const {
    if (probing_) return in_flight_.empty();
    if (value) return values_in_flight_ < options_.max_in_flight;
    return in_flight_.size() - values_in_flight_ < kMaxControlInFlight;
}

void Publisher::end_probe_if_done_locked() {
    if (!in_flight_.empty() || say_online_ || !due_.empty() || !events_.empty()) return;
    if (cursor_generation_ == probe_generation_ && cursor_ < probe_until_) return;
    probing_ = false;
    probe_until_ = 0;
}

std::vector<std::string> Publisher::closed_in_flight_locked() {
    std::vector<std::string> lines;
    const std::string online_topic = options_.topics.status();
    std::optional<int> aside;  // the packet id of the message set aside
    if (in_flight_.size() == 1) {
        const auto& [mid, f] = *in_flight_.begin();
        const std::string key = strike_key(f.value, f.generation, f.id, f.topic, f.payload);
        strikes_ = key == struck_ ? strikes_ + 1 : 1;
        struck_ = key;
        if (strikes_ >= 2 && !(f.value == false && f.topic.empty())) {
            aside = mid;
            struck_.clear();
            strikes_ = 0;
            const std::string why = "the broker closed the connection each time it was sent";
            if (f.value) {
                refused_.push_back({f.generation, f.id});
                ++counters_.set_aside;
                Refusals& r = refusals_[f.sensor];
                ++r.count;
                r.reason = why;
                r.pending = true;
                refusals_pending_ = true;
            } else {
                ++counters_.set_aside;
                if (f.topic == online_topic && f.payload == "online") {
                    online_struck_ = true;
                } else if (f.retain) {
                    const auto record = retained_.find(f.topic);
                    if (record != retained_.end() && record->second == f.payload) retained_.erase(record);
                    due_.erase(std::remove(due_.begin(), due_.end(), f.topic), due_.end());
                }
                lines.push_back("the broker closed the connection twice in a row on the record " + f.topic +
                                ", sent alone; dropped it");
            }
        }
    }
    // The values go out again from the queue, from the first one in flight
    // on; the statuses in flight again before those waiting. Retained
    // records and "online" are sent on every connect anyway.
    std::optional<std::int64_t> first, last;
    std::vector<Waiting> again;
    for (const auto& [mid, f] : in_flight_) {
        if (aside && mid == *aside) continue;
        if (f.value && f.generation == cursor_generation_) {
            first = first ? std::min(*first, f.id) : f.id;
            last = last ? std::max(*last, f.id) : f.id;
        } else if (!f.value && !f.retain && !f.topic.empty()) {
            again.push_back({f.sensor, f.state, f.payload});
        }
    }
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
        events_.push_front(*it);
        ++waiting_per_sensor_[it->sensor];
    }
    if (first) cursor_ = std::min(cursor_, *first - 1);
    if (!probing_ || probe_generation_ != cursor_generation_) probe_until_ = 0;
    if (last) probe_until_ = std::max(probe_until_, *last);
    probe_generation_ = cursor_generation_;
    probing_ = true;
    ++rewinds_;
    in_flight_.clear();
    values_in_flight_ = 0;
    ++notified_;
    return lines;
}

void Publisher::wake_network() {
    const ssize_t n = ::write(wake_[1], "x", 1);
    (void)n;  // a full pipe wakes the loop as well
}

// One round of the client's loop on poll(), which takes a descriptor of any
// number (select() refuses those from 1024 on, and a gateway with many
// sensors has many): the broker's socket, for writing too while the client
// has bytes to send, and this object's wake-up pipe, written whenever a
// message was handed to the client or the thread is to stop.
int Publisher::loop_once(int timeout_ms) {
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (mosquitto_want_write(mosq_)) fds[0].events |= POLLOUT;
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0) return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    if (fds[1].revents & POLLIN) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const int rc = mosquitto_loop_read(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
    }
    // Bytes handed over since the poll began go out now, not a round later.
    if (mosquitto_socket(mosq_) >= 0 && ((fds[0].revents & POLLOUT) || mosquitto_want_write(mosq_))) {
        const int rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) return rc;
    }
    return mosquitto_loop_misc(mosq_);
}

int Publisher::publish_offline_locked() {
    int mid = 0;
    const std::string topic = options_.topics.status();
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS) return 0;
    in_flight_[mid] = InFlight{false, 0, 0, {}, topic, "offline", true, {}};
    return mid;
}

void Publisher::network() {
    const BrokerSpec& b = options_.broker;
    BrokerRotation rotation(b.nodes.empty() ? std::vector<BrokerNode>{{b.host, b.port}} : b.nodes,
                            std::chrono::milliseconds(options_.reconnect_min_s * 1000),
                            std::chrono::milliseconds(options_.reconnect_max_s * 1000));
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_network_) break;
            refusal_.clear();
        }
        BrokerNode node;
        {
            const std::lock_guard lock(mutex_);
            node = current_node_locked();
        }
        errno = 0;
        int rc = mosquitto_connect_async(mosq_, node.host.c_str(), node.port, b.keepalive_s);
        int error = errno;
        bool came_up = false;
        bool timed_out = false;
        const auto attempt_started = std::chrono::steady_clock::now();
        if (rc == MOSQ_ERR_SUCCESS) {
            // A connection that comes up after stop() looked (an attempt
            // was under way) is ended here: "offline" retained, then a
            // clean disconnect, for at most kStopGoodbye.
            std::optional<std::chrono::steady_clock::time_point> goodbye_by;
            for (;;) {
                errno = 0;
                rc = loop_once(static_cast<int>(kLoopTimeout.count()));
                error = errno;
                bool say_goodbye = false;
                {
                    const std::lock_guard lock(mutex_);
                    if (options_.inject_fault == "network" && counters_.acknowledged > 0) {
                        throw std::runtime_error("injected fault");
                    }
                    came_up = came_up || connected_;
                    if (stop_network_ && !connected_) break;
                    if (rc != MOSQ_ERR_SUCCESS) break;
                    const auto now = std::chrono::steady_clock::now();
                    if (stop_network_) {
                        if (goodbye_by && now > *goodbye_by) break;
                        if (!goodbye_by) {
                            goodbye_by = now + kStopGoodbye;
                            say_goodbye = true;
                            (void)publish_offline_locked();
                        }
                    }
                    // A broker that takes the connection but never answers it
                    // (frozen, or no MQTT at all) holds no attempt for ever.
                    if (!came_up && now - attempt_started > options_.connect_timeout) {
                        timed_out = true;
                        break;
                    }
                }
                // Outside the lock: the client calls back into this object.
                if (say_goodbye) mosquitto_disconnect(mosq_);
            }
        }
        // Lost or never made: the socket is closed before the next attempt.
        mosquitto_disconnect(mosq_);
        std::string reason;
        bool fell_back = false;
        bool on_one_message = false;  // closed while one message alone was in flight, one at a time
        std::vector<std::string> aside;
        bool replace = false;
        {
            std::unique_lock lock(mutex_);
            if (stop_network_) break;
            if (!in_flight_.empty() && !stop_) {
                // libmosquitto would send what it holds again, all at once:
                // a new client, and the messages again one at a time.
                on_one_message = probing_ && in_flight_.size() == 1;
                aside = closed_in_flight_locked();
                replace = true;
            }
            // A broker of MQTT 3.1.1 only may not answer an MQTT 5 CONNECT
            // at all but close the connection (RabbitMQ 3.10 does). One
            // that was only going away does that too: twice in a row, then.
            const bool unanswered = v5_ && !came_up && !timed_out && refusal_.empty() && rc == MOSQ_ERR_CONN_LOST;
            closed_unanswered_ = unanswered ? closed_unanswered_ + 1 : 0;
            if (closed_unanswered_ >= 2) {
                closed_unanswered_ = 0;
                fall_back_ = true;
            }
            if (fall_back_ && !came_up) {
                fall_back_ = false;
                v5_ = false;
                fell_back = true;
                mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            }
            if (connected_) {
                // The loop failed without the client calling on_disconnect.
                connected_ = false;
                down_since_ = last_report_ = std::chrono::steady_clock::now();
            }
            reason = !refusal_.empty() ? refusal_
                     : timed_out
                         ? "no answer to CONNECT within " +
                               std::to_string(
                                   std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout).count()) +
                               " s"
                         : reason_of(rc, error);
        }
        if (replace) {
            // Made and ended outside the lock: the client takes its own
            // locks, and calls back into this object's with them held.
            // Nobody publishes meanwhile: not connected.
            mosquitto* fresh = new_client();
            mosquitto* old = nullptr;
            {
                const std::lock_guard lock(mutex_);
                old = mosq_;
                mosq_ = fresh;
            }
            mosquitto_destroy(old);
        }
        changed_.notify_all();
        for (const std::string& line : aside) log_line(line);
        if (fell_back) {
            // Not a failure: the next attempt at once, in the broker's protocol.
            log_line("the broker " + node_name_locked() +
                     " speaks MQTT 3.1.1 only: a value it refuses (not authorised, ...) cannot be told from one "
                     "it took; connecting with MQTT 3.1.1");
            continue;
        }
        if (came_up && !on_one_message) {
            short_connection(std::chrono::steady_clock::now() - attempt_started);
        } else if (!came_up) {
            attempt_failed(reason);
        }
        // Lost or not reached: the next broker of the list (a cluster's
        // other node), after the back-off (broker_rotation.h).
        const auto wait = rotation.after_attempt(came_up);
        std::unique_lock lock(mutex_);
        node_ = rotation.index();
        sleep_locked(lock, wait, false);
    }
}

// Connections the broker ends within seconds of taking them, again and
// again, are what two clients with one client id do to each other (a broker
// closes the older one whenever the other connects; MQTT 3.1.1 gives no
// reason). Said in the log, at most once per report_every.
void Publisher::short_connection(std::chrono::steady_clock::duration lasted) {
    constexpr auto kShort = std::chrono::seconds(5);
    constexpr int kInARow = 3;
    std::string text;
    {
        const std::lock_guard lock(mutex_);
        if (stop_network_) return;
        short_runs_ = lasted < kShort ? short_runs_ + 1 : 0;
        const auto now = std::chrono::steady_clock::now();
        if (short_runs_ < kInARow || (clash_logged_ && now - last_clash_log_ < options_.report_every)) return;
        clash_logged_ = true;
        last_clash_log_ = now;
        text = "the broker " + node_name_locked() + " ended the connection " + std::to_string(short_runs_) +
               " times in a row within " + std::to_string(kShort.count()) +
               " s of taking it: is another client using the client id " + client_id_ +
               " (a second gateway running with the host name " + options_.topics.host +
               "?) Give each its own --host-name or broker.client_id";
    }
    log_line(text);
}

BrokerNode Publisher::current_node_locked() const {
    const BrokerSpec& b = options_.broker;
    if (b.nodes.empty()) return {b.host, b.port};
    return b.nodes[node_ % b.nodes.size()];
}

std::string Publisher::node_name_locked() const { return node_name(current_node_locked()); }

bool Publisher::ready_locked() const {
    if (stop_) return true;
    if (refusals_pending_ && (!refusal_due_ || std::chrono::steady_clock::now() >= *refusal_due_)) return true;
    if ((!acked_.empty() || !refused_.empty()) &&
        (!removals_failing_ || std::chrono::steady_clock::now() >= retry_removals_)) {
        return true;
    }
    if (!connected_) return false;
    if (say_online_ && (!probing_ || in_flight_.empty())) return true;
    if ((!events_.empty() || !due_.empty()) && may_send_locked(false)) return true;
    if (pace_due_ && std::chrono::steady_clock::now() < *pace_due_) return false;
    return notified_ != seen_ && may_send_locked(true) && acked_.size() < kMaxUnremoved;
}

// Each sensor whose values the broker refused: its "refused" status with
// the running total, at most once a second, and a log line at most once per
// report_every.
std::optional<std::chrono::steady_clock::time_point> Publisher::report_refusals_locked(
    std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::string> lines;
    refusals_pending_ = false;
    const std::string time = iso_time(SystemClock::now());
    for (auto& [sensor, r] : refusals_) {
        if (!r.pending) continue;
        const auto due = r.last_status + std::chrono::seconds(1);
        if (r.logged && now < due) {
            refusals_pending_ = true;
            next = next ? std::min(*next, due) : due;
            continue;
        }
        r.pending = false;
        r.last_status = now;
        const std::string text = "the broker refused " + std::to_string(r.count) + " values (" + r.reason +
                                 "), set aside in the queue, since the gateway started";
        wait_status_locked(SensorEvent::status(sensor, time, SensorState::kRefused, text, r.count));
        if (!r.logged || now - r.last_log >= options_.report_every) {
            lines.push_back("sensor " + sensor + ": " + text);
            r.last_log = now;
        }
        r.logged = true;
    }
    if (!lines.empty()) {
        lock.unlock();
        for (const std::string& line : lines) log_line(line);
        lock.lock();
    }
    return next;
}

void Publisher::pump() {
    std::unique_lock lock(mutex_);
    for (;;) {
        std::optional<std::chrono::steady_clock::time_point> wake;
        if (removals_failing_) wake = retry_removals_;
        if (refusals_pending_ && refusal_due_) wake = wake ? std::min(*wake, *refusal_due_) : *refusal_due_;
        if (pace_due_) wake = wake ? std::min(*wake, *pace_due_) : *pace_due_;
        if (wake) {
            changed_.wait_until(lock, *wake, [this] { return ready_locked(); });
        } else {
            changed_.wait(lock, [this] { return ready_locked(); });
        }
        if (stop_) return;
        if (refusals_pending_ && (!refusal_due_ || std::chrono::steady_clock::now() >= *refusal_due_)) {
            refusal_due_ = report_refusals_locked(lock);
        }
        if (options_.inject_fault == "pump" && counters_.acknowledged > 0) throw std::runtime_error("injected fault");
        if ((!acked_.empty() || !refused_.empty()) &&
            (!removals_failing_ || std::chrono::steady_clock::now() >= retry_removals_)) {
            std::vector<Done> done, refused;
            done.swap(acked_);
            refused.swap(refused_);
            lock.unlock();
            std::string fault;
            try {
                apply(done, false, queue_);
                apply(refused, true, queue_);
            } catch (const std::exception& e) {
                fault = e.what();
            }
            lock.lock();
            const auto now = std::chrono::steady_clock::now();
            std::string text;
            if (!fault.empty()) {
                // A removal is a write, and a full disk refuses it: the
                // values stay queued (a restart sends them again, which QoS 1
                // allows) and are removed once it works again. Delivery
                // goes on meanwhile, however long that takes.
                acked_.insert(acked_.end(), done.begin(), done.end());
                refused_.insert(refused_.end(), refused.begin(), refused.end());
                retry_removals_ = now + kStorageRetry;
                if (!removals_failing_ || fault != removal_fault_ || now - last_removal_log_ >= options_.report_every) {
                    text = "cannot remove " + std::to_string(acked_.size() + refused_.size()) +
                           " acknowledged values from the queue (" + fault + "); delivery goes on" +
                           (acked_.size() >= kMaxUnremoved ? " once they are removed" : "") +
                           ", and a restart meanwhile sends them again";
                    last_removal_log_ = now;
                }
                removals_failing_ = true;
                removal_fault_ = fault;
            } else if (removals_failing_) {
                removals_failing_ = false;
                text = "removing acknowledged values from the queue works again";
            }
            if (!text.empty()) {
                lock.unlock();
                log_line(text);
                lock.lock();
            }
            changed_.notify_all();
        }
        if (!connected_) continue;
        if (say_online_ && (!probing_ || in_flight_.empty())) {
            const int rc = publish_locked(options_.topics.status(), "online", true, false, 0, 0);
            if (rc == MOSQ_ERR_SUCCESS || refused_for_good(rc)) say_online_ = false;
        }
        // Retained records first: a sensor's info goes before its statuses.
        // One at a time, "online" first.
        const bool online_first = probing_ && say_online_;
        while (!due_.empty() && connected_ && !online_first && may_send_locked(false)) {
            const std::string topic = due_.front();
            const auto record = retained_.find(topic);
            if (record == retained_.end()) {
                due_.pop_front();
                continue;
            }
            const int rc = publish_locked(topic, record->second, true, false, 0, 0);
            if (rc != MOSQ_ERR_SUCCESS && !refused_for_good(rc)) break;
            due_.pop_front();
            const bool removal = record->second.empty();
            if (removal) retained_.erase(record);
            if (rc == MOSQ_ERR_SUCCESS) continue;
            ++counters_.set_aside;
            if (!removal) retained_.erase(topic);
            const std::string text =
                "the client refused the retained record " + topic + " (" + mosquitto_strerror(rc) + "); dropped it";
            lock.unlock();
            log_line(text);
            lock.lock();
        }
        while (!events_.empty() && connected_ && !online_first && may_send_locked(false)) {
            Waiting& e = events_.front();
            const int rc = publish_locked(options_.topics.sensor_status(e.sensor), e.payload, false, false, 0, 0,
                                          e.sensor, e.state);
            if (rc != MOSQ_ERR_SUCCESS && !refused_for_good(rc)) break;
            const std::string sensor = e.sensor;
            events_.pop_front();
            if (--waiting_per_sensor_[sensor] == 0) waiting_per_sensor_.erase(sensor);
            if (rc == MOSQ_ERR_SUCCESS) continue;
            ++counters_.set_aside;
            const std::string text = "the client refused the status record of sensor " + sensor + " (" +
                                     mosquitto_strerror(rc) + "); dropped it";
            lock.unlock();
            log_line(text);
            lock.lock();
        }
        if (notified_ == seen_ || online_first || !may_send_locked(true)) continue;
        // Acknowledged values that cannot be removed are kept in memory to
        // be removed later; past this many, new ones wait.
        if (acked_.size() >= kMaxUnremoved) continue;
        const std::uint64_t notified = notified_;
        std::size_t room = probing_ ? 1 : options_.max_in_flight - values_in_flight_;
        if (options_.max_values_per_s > 0) {
            // The catch-up rate: a bucket of up to one second's values,
            // filled at the rate.
            const auto now = std::chrono::steady_clock::now();
            const double rate = options_.max_values_per_s;
            tokens_ = std::min(rate, tokens_ + std::chrono::duration<double>(now - tokens_at_).count() * rate);
            tokens_at_ = now;
            if (tokens_ < 1.0) {
                pace_due_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>((1.0 - tokens_) / rate));
                continue;
            }
            pace_due_.reset();
            room = std::min(room, static_cast<std::size_t>(tokens_));
        }
        std::int64_t cursor = cursor_;
        const std::uint64_t cursor_generation = cursor_generation_;
        const std::uint64_t rewinds = rewinds_;
        lock.unlock();
        std::vector<QueuedValue> values;
        std::string read_fault;
        std::uint64_t generation = 0;
        std::int64_t epoch = 0;
        try {
            generation = queue_.generation();
            epoch = queue_.epoch();
            if (generation != cursor_generation) cursor = 0;
            values = queue_.after(cursor, room);
        } catch (const std::exception& e) {
            read_fault = e.what();
        }
        lock.lock();
        if (!read_fault.empty()) {
            const auto now = std::chrono::steady_clock::now();
            if (read_fault != read_fault_ || now - last_read_log_ >= options_.report_every) {
                read_fault_ = read_fault;
                last_read_log_ = now;
                lock.unlock();
                log_line("delivery held: cannot read the queue (" + read_fault + "); trying again every second");
                lock.lock();
            }
            sleep_locked(lock, kStorageRetry, true);
            continue;
        }
        if (!read_fault_.empty()) {
            read_fault_.clear();
            lock.unlock();
            log_line("delivery goes on: the queue can be read again");
            lock.lock();
        }
        // The connection was lost meanwhile (and the cursor perhaps moved
        // back): these go out, if at all, once connected again.
        if (rewinds != rewinds_ || !connected_) continue;
        if (generation != cursor_generation_) forget_values_locked(generation);
        // Replaced while being read: read again.
        if (!values.empty() && values.front().generation != generation) continue;
        bool all_out = true;
        bool window_full = false;  // a close made it one message meanwhile
        for (const QueuedValue& v : values) {
            if (stop_) break;
            // Read again after a close: one acknowledged or set aside since
            // is not sent again.
            const auto same = [&](const Done& d) { return d.generation == v.generation && d.id == v.id; };
            if (probing_ && (std::any_of(acked_.begin(), acked_.end(), same) ||
                             std::any_of(refused_.begin(), refused_.end(), same))) {
                cursor_ = v.id;
                continue;
            }
            if (!may_send_locked(true)) {
                window_full = true;
                break;
            }
            const std::string payload = value_payload(v.sensor, v.seq, v.time, v.value, epoch);
            const int rc =
                publish_locked(options_.topics.value(v.sensor), payload, false, true, v.id, v.generation, v.sensor);
            if (rc == MOSQ_ERR_SUCCESS) {
                cursor_ = v.id;
                if (options_.max_values_per_s > 0) tokens_ -= 1.0;
                continue;
            }
            if (!refused_for_good(rc)) {
                all_out = false;
                break;
            }
            cursor_ = v.id;
            refused_.push_back({v.generation, v.id});
            ++counters_.set_aside;
            const std::string text = "the client refused value " + std::to_string(v.seq) + " of sensor " + v.sensor +
                                     " (" + mosquitto_strerror(rc) + "); set it aside";
            lock.unlock();
            log_line(text);
            lock.lock();
        }
        // Notifications that came while the queue was read are still
        // unseen, so their values are read on the next round.
        if (all_out && !window_full && values.size() < room) seen_ = notified;
        if (!all_out) sleep_locked(lock, std::chrono::milliseconds(50), true);
    }
}

std::uint64_t Publisher::finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        ++notified_;
        changed_.notify_all();
        // Every value out and acknowledged, unless the broker stays away.
        while (thread_.joinable() && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            std::uint64_t left = 1;
            try {
                left = queue_.size();
            } catch (const std::exception&) {
            }
            lock.lock();
            if (left == 0 && acked_.empty() && ((events_.empty() && due_.empty()) || !connected_)) break;
            changed_.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        std::vector<Done> done, refused;
        {
            const std::lock_guard lock(mutex_);
            done.swap(acked_);
            refused.swap(refused_);
        }
        try {
            apply(done, false, queue_);
            apply(refused, true, queue_);
        } catch (const std::exception& e) {
            log_line(e.what());
        }
    }
    if (network_.joinable()) {
        std::unique_lock lock(mutex_);
        if (connected_) {
            if (const int mid = publish_offline_locked(); mid != 0) {
                wake_network();
                changed_.wait_until(lock, std::chrono::steady_clock::now() + kStopGoodbye,
                                    [&] { return in_flight_.count(mid) == 0 || !connected_; });
            }
            lock.unlock();
            mosquitto_disconnect(mosq_);
            wake_network();
            lock.lock();
            changed_.wait_until(lock, std::chrono::steady_clock::now() + kStopGoodbye, [&] { return !connected_; });
        }
        stop_network_ = true;
        lock.unlock();
        changed_.notify_all();
        wake_network();
        network_.join();
    }
    try {
        return queue_.size();
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace nemlo::gateway
