#include "lock_probe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/port_lock.h"

namespace nemlo::fuzz {
namespace {

class ProbeThread {
public:
    ProbeThread() : thread_([this] { serve(); }) {}
    ~ProbeThread() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    ProbeThread(const ProbeThread&) = delete;
    ProbeThread& operator=(const ProbeThread&) = delete;

    bool ask() {
        std::unique_lock<std::mutex> lk(m_);
        const unsigned long ticket = ++asked_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return answered_ == ticket; });
        return free_;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lk(m_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || asked_ != answered_; });
            if (stop_) return;
            const bool free = port_lock_try_enter();
            if (free) port_lock_leave();
            free_ = free;
            answered_ = asked_;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    unsigned long asked_ = 0;
    unsigned long answered_ = 0;
    bool free_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

bool port_lock_is_free() noexcept {
    static ProbeThread probe;
    try {
        return probe.ask();
    } catch (...) {
        return false;
    }
}

}  // namespace nemlo::fuzz
