// PortLock: the one recursive, process-wide lock that serialises every
// exchange with a sensor, on every handle of both families.
#pragma once

namespace nemlo {

// Called by the load hook where the platform has one (Windows); elsewhere
// the lock exists from the start and these do nothing.
void port_lock_create() noexcept;
void port_lock_destroy() noexcept;

void port_lock_enter() noexcept;
void port_lock_leave() noexcept;
// For tests and diagnostics: takes the lock if no other thread holds it.
bool port_lock_try_enter() noexcept;

// Holds PortLock for one exchange; every return releases it.
class PortLock {
public:
    PortLock() noexcept { port_lock_enter(); }
    ~PortLock() { port_lock_leave(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
};

}  // namespace nemlo
