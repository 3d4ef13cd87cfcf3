// Sees the flags Nemlo.dll hands to PurgeComm: its import of the function is
// pointed at a recorder that passes every call on. Under Wine, whose
// PurgeComm also empties the buffers for the abort flags, the flags cannot
// be told from what the line keeps.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

namespace nemlo::test {

// Points `module`'s import of kernel32's PurgeComm at the recorder; false
// when the module imports no such function. Once per process is enough.
bool record_purges_of(HMODULE module);
// The flags of every recorded call since the last take, in order.
std::vector<DWORD> take_recorded_purges();

}  // namespace nemlo::test
