// Compiled into each program that links the operations in: Windows makes
// PortLock (a critical section) in Nemlo.dll's DllMain, which such a
// program has not, so it is made here before main. Without it the first
// exchange waits on a lock that does not exist.
#include "os/port_lock.h"

namespace {

struct CreatePortLock {
    CreatePortLock() noexcept { nemlo::port_lock_create(); }
};

const CreatePortLock g_create_port_lock;

}  // namespace
