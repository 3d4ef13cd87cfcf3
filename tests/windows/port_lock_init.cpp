// Compiled into every test program that links nemlo_core itself: there is
// no DllMain there, so PortLock is created here, before main, as Nemlo.dll's
// process attach would.
#include "os/port_lock.h"

namespace {

struct CreatePortLock {
    CreatePortLock() noexcept { nemlo::port_lock_create(); }
};

const CreatePortLock g_create_port_lock;

}  // namespace
