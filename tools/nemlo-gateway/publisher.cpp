#include "publisher.h"

#include <mosquitto.h>

#include <stdexcept>

namespace nemlo::gateway {

namespace {

constexpr std::size_t kMaxWaitingEvents = 1000;

std::string broker_name(const BrokerSpec& b) { return b.host + ":" + std::to_string(b.port); }

}  // namespace

Publisher::Publisher(DurableQueue& queue, PublisherOptions options) : queue_(queue), options_(std::move(options)) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    const BrokerSpec& b = options_.broker;
    const std::string id = b.client_id.empty() ? "nemlo-gateway-" + options_.topics.host : b.client_id;
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (!mosq_) throw std::runtime_error("cannot create the MQTT client");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(options_.max_in_flight));
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_reconnect_delay_set(mosq_, options_.reconnect_min_s, options_.reconnect_max_s, true);
    int rc = MOSQ_ERR_SUCCESS;
    if (!b.username.empty()) {
        rc = mosquitto_username_pw_set(mosq_, b.username.c_str(),
                                       b.password_file.empty() ? nullptr : b.password.c_str());
    }
    if (rc == MOSQ_ERR_SUCCESS && !b.tls_ca.empty()) {
        rc = mosquitto_tls_set(mosq_, b.tls_ca.c_str(), nullptr, b.tls_cert.empty() ? nullptr : b.tls_cert.c_str(),
                               b.tls_key.empty() ? nullptr : b.tls_key.c_str(), nullptr);
    }
    const std::string status = options_.topics.status();
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error(std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc));
    }
}

Publisher::~Publisher() {
    if (thread_.joinable()) stop(std::chrono::milliseconds(0));
    mosquitto_destroy(mosq_);
}

void Publisher::start() {
    const BrokerSpec& b = options_.broker;
    const int rc = mosquitto_connect_async(mosq_, b.host.c_str(), b.port, b.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_line("cannot reach the broker " + broker_name(b) + " yet (" + mosquitto_strerror(rc) + "); retrying");
    }
    mosquitto_loop_start(mosq_);
    thread_ = std::thread([this] { pump(); });
}

void Publisher::notify() {
    {
        const std::lock_guard lock(mutex_);
        more_ = true;
    }
    changed_.notify_all();
}

void Publisher::event(SensorEvent e) {
    {
        const std::lock_guard lock(mutex_);
        if (events_.size() >= kMaxWaitingEvents) events_.pop_front();
        events_.push_back(std::move(e));
    }
    changed_.notify_all();
}

Publisher::Counters Publisher::counters() const {
    const std::lock_guard lock(mutex_);
    return counters_;
}

void Publisher::on_connect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    if (rc != 0) {
        log_line("the broker " + broker_name(p->options_.broker) +
                 " refused the connection: " + mosquitto_connack_string(rc));
        return;
    }
    {
        const std::lock_guard lock(p->mutex_);
        p->connected_ = true;
        p->say_online_ = true;
        ++p->generation_;
        ++p->counters_.connects;
        p->in_flight_.clear();
        p->early_acks_.clear();
        p->control_mids_.clear();
        p->cursor_ = 0;
        p->more_ = true;
    }
    log_line("connected to the broker " + broker_name(p->options_.broker));
    p->changed_.notify_all();
}

void Publisher::on_disconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<Publisher*>(self);
    bool was_connected = false;
    {
        const std::lock_guard lock(p->mutex_);
        was_connected = p->connected_;
        p->connected_ = false;
    }
    if (was_connected && rc != 0) {
        log_line("lost the broker " + broker_name(p->options_.broker) + " (" + mosquitto_strerror(rc) +
                 "); reconnecting");
    }
    p->changed_.notify_all();
}

void Publisher::on_publish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<Publisher*>(self);
    {
        const std::lock_guard lock(p->mutex_);
        if (const auto it = p->in_flight_.find(mid); it != p->in_flight_.end()) {
            p->acked_.push_back(it->second);
            p->in_flight_.erase(it);
            ++p->counters_.acknowledged;
        } else if (p->control_mids_.erase(mid) == 0) {
            p->early_acks_.insert(mid);
        }
    }
    p->changed_.notify_all();
}

bool Publisher::ready_locked() const {
    if (stop_ || !acked_.empty()) return true;
    if (!connected_) return false;
    return say_online_ || !events_.empty() || (more_ && in_flight_.size() < options_.max_in_flight);
}

void Publisher::pump() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return ready_locked(); });
        if (stop_) return;
        if (!acked_.empty()) {
            std::vector<std::int64_t> done;
            done.swap(acked_);
            lock.unlock();
            queue_.remove(done);
            lock.lock();
            changed_.notify_all();
        }
        if (!connected_) continue;
        const std::uint64_t generation = generation_;
        if (say_online_) {
            say_online_ = false;
            lock.unlock();
            const std::string topic = options_.topics.status();
            mosquitto_publish(mosq_, nullptr, topic.c_str(), 6, "online", 1, true);
            lock.lock();
        }
        while (!events_.empty() && connected_) {
            SensorEvent e = std::move(events_.front());
            events_.pop_front();
            lock.unlock();
            const bool info = e.kind == SensorEvent::Kind::kInfo;
            const std::string topic = info ? options_.topics.info(e.sensor) : options_.topics.sensor_status(e.sensor);
            int mid = 0;
            const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(e.payload.size()),
                                             e.payload.data(), 1, info);
            lock.lock();
            if (rc != MOSQ_ERR_SUCCESS) {
                events_.push_front(std::move(e));
                break;
            }
            if (early_acks_.erase(mid) == 0) control_mids_.insert(mid);
        }
        if (!more_ || in_flight_.size() >= options_.max_in_flight || generation != generation_) continue;
        const std::size_t room = options_.max_in_flight - in_flight_.size();
        const std::int64_t cursor = cursor_;
        lock.unlock();
        const std::vector<QueuedValue> values = queue_.after(cursor, room);
        lock.lock();
        if (values.size() < room) more_ = false;
        for (const QueuedValue& v : values) {
            if (generation != generation_) break;
            const std::string topic = options_.topics.value(v.sensor);
            const std::string payload = value_payload(v.sensor, v.seq, v.time, v.value);
            lock.unlock();
            int mid = 0;
            const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), 1, false);
            lock.lock();
            if (rc != MOSQ_ERR_SUCCESS || generation != generation_) break;
            cursor_ = v.id;
            ++counters_.sent;
            if (early_acks_.erase(mid) > 0) {
                acked_.push_back(v.id);
                ++counters_.acknowledged;
            } else {
                in_flight_[mid] = v.id;
            }
        }
    }
}

std::uint64_t Publisher::stop(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock lock(mutex_);
        more_ = true;
        changed_.notify_all();
        // Every value out and acknowledged, unless the broker stays away.
        while (std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            const std::uint64_t left = queue_.size();
            lock.lock();
            if (left == 0 && acked_.empty()) break;
            changed_.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
        }
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        std::vector<std::int64_t> done;
        {
            const std::lock_guard lock(mutex_);
            done.swap(acked_);
        }
        queue_.remove(done);
    }
    bool connected = false;
    {
        const std::lock_guard lock(mutex_);
        connected = connected_;
    }
    if (connected) {
        int mid = 0;
        const std::string topic = options_.topics.status();
        std::unique_lock lock(mutex_);
        lock.unlock();
        if (mosquitto_publish(mosq_, &mid, topic.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
            lock.lock();
            if (early_acks_.erase(mid) == 0) {
                control_mids_.insert(mid);
                changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                    [&] { return control_mids_.count(mid) == 0 || !connected_; });
            }
            lock.unlock();
        }
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    return queue_.size();
}

}  // namespace nemlo::gateway
