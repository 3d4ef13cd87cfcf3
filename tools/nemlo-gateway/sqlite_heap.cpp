#include "sqlite_heap.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace nemlo::gateway {

namespace {

// Every block starts with a header of malloc's alignment that says its size
// class (or, for a large block, its size); SQLite gets what follows.
constexpr std::size_t kHeader = alignof(std::max_align_t);
constexpr int kClasses = 13;  // 16 B << 0 .. 16 B << 12 (64 KiB)
constexpr std::size_t kSmallest = 16;
// Blocks kept per class at most: a few times what the queue's statements
// hold at once, while a burst (a long backlog read) goes back to malloc.
constexpr std::size_t kKeptPerClass = 256;

struct Block {
    Block* next;
};

struct Heap {
    std::mutex mutex;
    Block* free[kClasses] = {};
    std::size_t kept[kClasses] = {};
    SqliteHeapCounts counts;
};

// Never destroyed: SQLite may free a block after static destructors ran.
Heap& heap() {
    static Heap* const h = new Heap;
    return *h;
}

std::size_t capacity_of(int size_class) { return kSmallest << size_class; }

int class_of(std::size_t n) {
    int c = 0;
    while (c < kClasses && capacity_of(c) < n) ++c;
    return c;  // kClasses: too large for the lists
}

std::size_t* header_of(void* p) { return reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(p) - kHeader); }

// The header holds the class for a listed block and the size plus
// kClasses for a large one.
std::size_t usable(void* p) {
    const std::size_t h = *header_of(p);
    return h < static_cast<std::size_t>(kClasses) ? capacity_of(static_cast<int>(h)) : h - kClasses;
}

void* heap_malloc(int n) {
    if (n <= 0) return nullptr;
    const auto size = static_cast<std::size_t>(n);
    const int c = class_of(size);
    Heap& h = heap();
    if (c < kClasses) {
        {
            const std::lock_guard lock(h.mutex);
            if (Block* b = h.free[c]) {
                h.free[c] = b->next;
                --h.kept[c];
                ++h.counts.reused;
                return b;
            }
            ++h.counts.from_system;
        }
        auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + capacity_of(c)));
        if (raw == nullptr) return nullptr;
        *reinterpret_cast<std::size_t*>(raw) = static_cast<std::size_t>(c);
        return raw + kHeader;
    }
    {
        const std::lock_guard lock(h.mutex);
        ++h.counts.from_system;
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(raw) = size + kClasses;
    return raw + kHeader;
}

void heap_free(void* p) {
    if (p == nullptr) return;
    const std::size_t c = *header_of(p);
    if (c < static_cast<std::size_t>(kClasses)) {
        Heap& h = heap();
        const std::lock_guard lock(h.mutex);
        if (h.kept[c] < kKeptPerClass) {
            auto* b = static_cast<Block*>(p);
            b->next = h.free[c];
            h.free[c] = b;
            ++h.kept[c];
            return;
        }
    }
    std::free(header_of(p));
}

void* heap_realloc(void* p, int n) {
    if (p == nullptr) return heap_malloc(n);
    if (n <= 0) {
        heap_free(p);
        return nullptr;
    }
    const std::size_t had = usable(p);
    if (static_cast<std::size_t>(n) <= had) return p;
    void* grown = heap_malloc(n);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, p, had);
    heap_free(p);
    return grown;
}

int heap_size(void* p) { return p == nullptr ? 0 : static_cast<int>(usable(p)); }

int heap_roundup(int n) {
    const int c = class_of(static_cast<std::size_t>(n > 0 ? n : 1));
    return c < kClasses ? static_cast<int>(capacity_of(c)) : (n + 7) & ~7;
}

int heap_init(void*) { return SQLITE_OK; }
void heap_shutdown(void*) {}

}  // namespace

bool install_sqlite_heap() {
    static const sqlite3_mem_methods methods{heap_malloc,  heap_free, heap_realloc,  heap_size,
                                             heap_roundup, heap_init, heap_shutdown, nullptr};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

SqliteHeapCounts sqlite_heap_counts() {
    Heap& h = heap();
    const std::lock_guard lock(h.mutex);
    return h.counts;
}

}  // namespace nemlo::gateway
