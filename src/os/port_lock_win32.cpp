// PortLock on Windows: a critical section, recursive by nature. DllMain
// creates it at process attach and destroys it at detach; programs that link
// the library statically (the test programs) call port_lock_create() before
// their first exchange.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "os/port_lock.h"

namespace nemlo {
namespace {
CRITICAL_SECTION g_port_lock;
// The loader runs attach and detach one at a time, so a plain flag keeps a
// second create from re-initialising a section that may be held, and a
// destroy without a create from deleting one that never existed.
bool g_port_lock_created = false;
}  // namespace

void port_lock_create() noexcept {
    if (g_port_lock_created) return;
    ::InitializeCriticalSection(&g_port_lock);
    g_port_lock_created = true;
}

void port_lock_destroy() noexcept {
    if (!g_port_lock_created) return;
    ::DeleteCriticalSection(&g_port_lock);
    g_port_lock_created = false;
}

void port_lock_enter() noexcept { ::EnterCriticalSection(&g_port_lock); }
void port_lock_leave() noexcept { ::LeaveCriticalSection(&g_port_lock); }
bool port_lock_try_enter() noexcept { return ::TryEnterCriticalSection(&g_port_lock) != FALSE; }

}  // namespace nemlo
