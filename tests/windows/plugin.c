/* A plug-in as a host loads and frees one: a DLL that links Nemlo.dll
   (-lNemlo) and has no DllMain of its own, so its C runtime's entry point
   calls whichever DllMain the link found. */
#include "Nemlo.h"

/* A call into Nemlo.dll, so that the plug-in imports it. */
__declspec(dllexport) int32_t nemlo_plugin_close_nothing(void) { return Nemlo_ClosePort(NULL); }
