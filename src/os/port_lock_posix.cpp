// PortLock where the platform gives no load notification: a statically
// initialised recursive mutex, ready before the first call.
#include "os/port_lock.h"

#include <pthread.h>

namespace nemlo {
namespace {
#if defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
pthread_mutex_t g_port_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#else
pthread_mutex_t g_port_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
#endif

// A child forked while another thread was inside an exchange inherits the
// lock taken, and the thread that would release it does not exist there:
// the child's first call would wait for ever. The child gets a free lock
// instead (it has one thread, and no exchange of its own is running, since
// no operation forks). The parent is not touched: its exchange goes on, and
// fork does not wait for it.
void give_the_child_a_free_lock() noexcept {
#if defined(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP)
    g_port_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#else
    g_port_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
#endif
}

// Registered when the library is loaded; glibc drops the handler again
// when the library is unloaded.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, &give_the_child_a_free_lock);
}  // namespace

void port_lock_create() noexcept {}
void port_lock_destroy() noexcept {}
void port_lock_enter() noexcept { pthread_mutex_lock(&g_port_lock); }
void port_lock_leave() noexcept { pthread_mutex_unlock(&g_port_lock); }
bool port_lock_try_enter() noexcept { return pthread_mutex_trylock(&g_port_lock) == 0; }

}  // namespace nemlo
