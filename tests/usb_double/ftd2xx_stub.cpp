// Stand-ins for the vendor's library that only the loader meets: the ten
// FT_W32_* names as functions that do nothing, one of them left out
// (FTSTUB_WITHOUT_<name>), or one calling a function nothing defines
// (FTSTUB_UNRESOLVED), which the dynamic loader only finds when it resolves
// every symbol at load time.
#include <cstdint>

#if defined(FTSTUB_UNRESOLVED)
extern "C" std::int32_t ftstub_nowhere_defined();
#  define FTSTUB_BODY return ftstub_nowhere_defined();
#else
#  define FTSTUB_BODY return 0;
#endif

// Each is left out when FTSTUB_WITHOUT_<its name> is defined.
#define FTSTUB(name) \
  extern "C" __attribute__((visibility("default"))) std::int32_t name() { FTSTUB_BODY }

#if !defined(FTSTUB_WITHOUT_FT_W32_CreateFile)
FTSTUB(FT_W32_CreateFile)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_CloseHandle)
FTSTUB(FT_W32_CloseHandle)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_ReadFile)
FTSTUB(FT_W32_ReadFile)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_WriteFile)
FTSTUB(FT_W32_WriteFile)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_GetCommState)
FTSTUB(FT_W32_GetCommState)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_SetCommState)
FTSTUB(FT_W32_SetCommState)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_SetCommTimeouts)
FTSTUB(FT_W32_SetCommTimeouts)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_SetupComm)
FTSTUB(FT_W32_SetupComm)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_PurgeComm)
FTSTUB(FT_W32_PurgeComm)
#endif
#if !defined(FTSTUB_WITHOUT_FT_W32_SetCommMask)
FTSTUB(FT_W32_SetCommMask)
#endif
