// PortLock where the platform gives no load notification: a statically
// initialised recursive mutex, ready before the first call.
#include "frame/port_lock.h"

#include <pthread.h>

namespace nemlo {
namespace {
#if defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t g_port_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t g_port_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
#endif
}  // namespace

void port_lock_create() noexcept {}
void port_lock_destroy() noexcept {}
void port_lock_enter() noexcept { pthread_mutex_lock(&g_port_lock); }
void port_lock_leave() noexcept { pthread_mutex_unlock(&g_port_lock); }
bool port_lock_try_enter() noexcept { return pthread_mutex_trylock(&g_port_lock) == 0; }

}  // namespace nemlo
