// Asks a long-lived thread of its own whether PortLock is free: the lock is
// recursive, so only another thread can tell. One thread for the whole run
// keeps each question to a hand-over instead of a thread start.
#pragma once

namespace nemlo::fuzz {

bool port_lock_is_free() noexcept;

}  // namespace nemlo::fuzz
