#include "support/lock_probe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/port_lock.h"

namespace nemlo::test {

bool port_lock_is_free() {
    bool free = false;
    std::thread probe([&] {
        free = port_lock_try_enter();
        if (free) port_lock_leave();
    });
    probe.join();
    return free;
}

struct PortLockHolder::State {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool release = false;
    std::thread thread;
};

PortLockHolder::PortLockHolder() : state_(new State) {
    state_->thread = std::thread([s = state_] {
        port_lock_enter();
        {
            std::unique_lock<std::mutex> lk(s->m);
            s->held = true;
            s->cv.notify_all();
            s->cv.wait(lk, [s] { return s->release; });
        }
        port_lock_leave();
    });
    std::unique_lock<std::mutex> lk(state_->m);
    state_->cv.wait(lk, [this] { return state_->held; });
}

PortLockHolder::~PortLockHolder() {
    {
        std::lock_guard<std::mutex> lk(state_->m);
        state_->release = true;
    }
    state_->cv.notify_all();
    state_->thread.join();
    delete state_;
}

}  // namespace nemlo::test
