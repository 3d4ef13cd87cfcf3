// Reading the D2XX double's call records in tests: the records themselves,
// and a short line per call ("PurgeComm 3", "WriteFile 01", "ReadFile 16")
// so a whole exchange compares as one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ftd2xx_double.h"

namespace nemlo::test {

// The calls recorded since the last reset, from index `from` on.
std::vector<FtDoubleCall> double_calls(std::size_t from = 0);
// Only those of one function ("FT_W32_ReadFile").
std::vector<FtDoubleCall> double_calls_of(const char* function, std::size_t from = 0);

// The short line for one call: the function without its FT_W32_ prefix, the
// arguments that matter, and " FAILED" when it returned FALSE.
std::string describe(const FtDoubleCall& call);
std::vector<std::string> double_trace(std::size_t from = 0);

// One request frame as the link sent it: a run of WriteFile calls.
struct WrittenFrame {
    std::vector<std::uint8_t> bytes;
    bool one_byte_per_call = true;  // every call carried exactly one byte
    bool after_purge = false;       // the call just before the run was PurgeComm(3)
    std::uint64_t first_start_ns = 0;
    std::uint64_t last_end_ns = 0;
};
std::vector<WrittenFrame> written_frames(std::size_t from = 0);

// Now on the steady clock the records are stamped with, in nanoseconds.
std::uint64_t steady_now_ns();

}  // namespace nemlo::test
