#include "intake.h"

#include <algorithm>
#include <utility>

#include "log.h"

namespace nemlo::gateway {

Intake::Intake(DurableQueue& queue, Committed committed, Options options)
    : queue_(queue), committed_(std::move(committed)), options_(std::move(options)) {}

Intake::Clock::time_point Intake::now() const { return options_.now ? options_.now() : Clock::now(); }

void Intake::reading(const std::string& sensor, const std::string& time, std::uint16_t value) {
    if (pending_.empty() && options_.window.count() > 0) first_ = now();
    pending_.push_back({sensor, time, value});
}

void Intake::round() {
    if (pending_.empty()) return;
    if (options_.window.count() > 0 && pending_.size() < options_.max_batch && now() - first_ < options_.window) {
        return;
    }
    flush();
}

void Intake::flush() {
    if (pending_.empty()) return;
    batch_.swap(pending_);
    pending_.clear();
    readings_ += batch_.size();
    ++commits_;
    const std::vector<QueuedValue> stored = queue_.push(batch_);
    batch_.clear();
    if (committed_) committed_(stored);
}

int Intake::due() const {
    if (pending_.empty()) return -1;
    if (options_.window.count() <= 0 || pending_.size() >= options_.max_batch) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first_ + options_.window - now()).count();
    return left > 0 ? static_cast<int>(std::min<long long>(left, 60000)) : 0;
}

QueueHealthMonitor::QueueHealthMonitor(DurableQueue& queue, Report report, Options options)
    : queue_(queue), report_(std::move(report)), options_(std::move(options)) {}

QueueHealthMonitor::Clock::time_point QueueHealthMonitor::now() const {
    return options_.now ? options_.now() : Clock::now();
}

void QueueHealthMonitor::collect() {
    for (const auto& [sensor, count] : queue_.take_dropped()) {
        totals_[sensor].full += count;
        grown_[sensor] = unlogged_[sensor] = true;
    }
    const std::optional<DurableQueue::Fault> fault = queue_.take_fault();
    if (!fault) return;
    // Each fault (storing, removing, ...) is logged again at most once per
    // log_every, however they take turns.
    const auto t = now();
    if (faults_logged_.size() > 64) faults_logged_.clear();
    const auto [it, fresh] = faults_logged_.try_emplace(fault->reason, t);
    if (fresh || t - it->second >= options_.log_every) {
        it->second = t;
        log_line(fault->reason);
    }
    for (const auto& [sensor, total] : fault->unstored) {
        SensorDrops& d = totals_[sensor];
        d.unstored = total;
        d.reason = fault->reason;
        grown_[sensor] = unlogged_[sensor] = true;
    }
}

void QueueHealthMonitor::check() {
    collect();
    report(false);
}

void QueueHealthMonitor::finish() {
    collect();
    report(true);
}

void QueueHealthMonitor::report(bool last) {
    const auto t = now();
    if (!grown_.empty() && (last || !reported_ || t - last_report_ >= options_.report_every)) {
        QueueHealth health;
        health.time = iso_time(SystemClock::now());
        for (const auto& [sensor, grown] : grown_) health.grown.emplace(sensor, totals_[sensor]);
        grown_.clear();
        reported_ = true;
        last_report_ = t;
        if (report_) report_(health);
    }
    if (unlogged_.empty() || (!last && logged_ && t - last_log_ < options_.log_every)) return;
    std::string totals;
    for (const auto& [sensor, unlogged] : unlogged_) {
        const SensorDrops& d = totals_[sensor];
        totals += (totals.empty() ? "" : ", ") + sensor + " " + std::to_string(d.total());
        if (d.full > 0 && d.unstored > 0) {
            totals +=
                " (" + std::to_string(d.full) + " from a full queue, " + std::to_string(d.unstored) + " not stored)";
        } else {
            totals += d.full > 0 ? " (from a full queue)" : " (not stored)";
        }
    }
    unlogged_.clear();
    logged_ = true;
    last_log_ = t;
    log_line("values dropped since the gateway started: " + totals);
}

}  // namespace nemlo::gateway
