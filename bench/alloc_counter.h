// Heap allocations made on one thread while it is counting.
//
// The benchmark binary replaces operator new/delete and, on glibc, the
// malloc family, so every allocation in the process passes through here,
// whichever shared object makes it (the library, libstdc++, the D2XX test
// double). Only the thread that called begin() counts, and only until it
// calls end(): the simulator's thread allocates freely and is never counted.
//
// Each counted allocation is also attributed: when a frame of the D2XX test
// double is on the stack it is the double's (it records every call it
// serves), otherwise it is charged to the code under test.
#pragma once

#include <cstdint>

namespace nemlo::bench {

struct AllocCount {
    std::uint64_t total = 0;      // every allocation counted
    std::uint64_t in_double = 0;  // of which made inside the D2XX test double

    std::uint64_t outside_double() const noexcept { return total - in_double; }
};

// False when this build cannot count (a sanitizer owns the allocator): the
// counts then stay 0 and mean nothing.
bool alloc_counting_available() noexcept;

// Addresses inside the shared object that holds `symbol` count as the
// double's. Call once, before counting.
void attribute_to_double(const void* symbol) noexcept;

void begin_counting() noexcept;
AllocCount end_counting() noexcept;

}  // namespace nemlo::bench
