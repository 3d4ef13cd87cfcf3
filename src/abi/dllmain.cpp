// The load hook of Nemlo.dll. PortLock is a critical section, which has no
// static initialiser: it is made when the DLL attaches to a process and
// deleted when it detaches. Threads coming and going need nothing.
//
// The hook is in the export table, so another module's entry point can
// reach it (a DLL linked against an import library that still carried it
// calls it with its own handle as it loads and unloads): it acts only for
// Nemlo.dll itself, whose handle is the address it is loaded at.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "os/port_lock.h"

// The linker's symbol at the start of this module's image.
extern "C" IMAGE_DOS_HEADER __ImageBase;

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) noexcept {
    (void)reserved;
    if (module != reinterpret_cast<HINSTANCE>(&__ImageBase)) return TRUE;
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
