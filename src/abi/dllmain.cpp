// The load hook of Nemlo.dll. PortLock is a critical section, which has no
// static initialiser: it is made when the DLL attaches to a process and
// deleted when it detaches. Threads coming and going need nothing.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "os/port_lock.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) noexcept {
    (void)module;
    (void)reserved;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            nemlo::port_lock_create();
            break;
        case DLL_PROCESS_DETACH:
            nemlo::port_lock_destroy();
            break;
        default:
            break;
    }
    return TRUE;
}
