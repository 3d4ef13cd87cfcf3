// Tells from another thread whether PortLock is free, since the lock is
// recursive and the test's own thread could always take it again.
#pragma once

namespace nemlo::test {

bool port_lock_is_free();

// Makes `port` fail the test on every call an operation makes without
// PortLock (every call but open and close).
template <typename RecordingPortT>
RecordingPortT& check_lock(RecordingPortT& port) {
    port.lock_is_free = &port_lock_is_free;
    return port;
}

// Holds PortLock on a thread of its own until destroyed.
class PortLockHolder {
public:
    PortLockHolder();
    ~PortLockHolder();
    PortLockHolder(const PortLockHolder&) = delete;
    PortLockHolder& operator=(const PortLockHolder&) = delete;

private:
    struct State;
    State* state_;
};

}  // namespace nemlo::test
