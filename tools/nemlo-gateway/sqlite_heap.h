// SQLite's heap in the gateway: free lists of a few sizes kept between
// statements.
//
// This system's SQLite is built without lookaside memory, so every step of
// a statement takes (and gives back) a few blocks from malloc: a handful for
// every value stored. Installed before SQLite starts, its allocations come
// from free lists of sizes in powers of two (16 bytes to 64 KiB; larger
// blocks go to malloc as they are), each list keeping at most a bounded
// number of blocks: once the queue's statements have run a few times, a
// push, a read or a removal takes nothing more from the system.
#pragma once

#include <cstdint>

namespace nemlo::gateway {

// Makes SQLite allocate through these free lists. Call before anything
// opens a database; false when SQLite had started already (it then keeps
// its own heap).
bool install_sqlite_heap();

struct SqliteHeapCounts {
    std::uint64_t from_system = 0;  // blocks taken from malloc
    std::uint64_t reused = 0;       // blocks given out again from a free list
};
SqliteHeapCounts sqlite_heap_counts();

}  // namespace nemlo::gateway
