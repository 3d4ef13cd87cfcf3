#include "alloc_counter.h"

#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <cstddef>
#include <cstdlib>
#include <new>

// A sanitizer brings its own allocator and interceptors; replacing malloc
// under it would fight them. Such builds run without counting.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NEMLO_BENCH_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NEMLO_BENCH_COUNTING 0
#endif
#endif
#if !defined(NEMLO_BENCH_COUNTING)
#define NEMLO_BENCH_COUNTING 1
#endif

// glibc supports replacing malloc in the main program: its own calls and
// every other object's bind to these. They forward to glibc's allocator
// under its internal names, so memory from either side may be freed by the
// other.
#if NEMLO_BENCH_COUNTING && defined(__GLIBC__)
#define NEMLO_BENCH_MALLOC_HOOKS 1
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* p);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}
#else
#define NEMLO_BENCH_MALLOC_HOOKS 0
#endif

namespace nemlo::bench {
namespace {

// Initialised at load time and trivially destroyed: touching them from an
// allocation hook never itself allocates or runs a constructor.
constinit thread_local bool t_counting = false;
constinit thread_local bool t_in_hook = false;
constinit thread_local AllocCount t_count{};

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};
constexpr std::size_t kMaxRanges = 16;
Range g_double[kMaxRanges] = {};
std::size_t g_double_ranges = 0;

bool in_double(std::uintptr_t ip) noexcept {
    for (std::size_t i = 0; i < g_double_ranges; ++i) {
        if (ip >= g_double[i].begin && ip < g_double[i].end) return true;
    }
    return false;
}

_Unwind_Reason_Code look_for_double(_Unwind_Context* context, void* found) {
    if (in_double(static_cast<std::uintptr_t>(_Unwind_GetIP(context)))) {
        *static_cast<bool*>(found) = true;
        return _URC_NORMAL_STOP;
    }
    return _URC_NO_REASON;
}

bool called_from_double() noexcept {
    if (g_double_ranges == 0) return false;
    bool found = false;
    _Unwind_Backtrace(&look_for_double, &found);
    return found;
}

[[maybe_unused]] void count_one() noexcept {
    if (!t_counting || t_in_hook) return;
    // The unwinder must not count (or attribute) anything it might allocate.
    t_in_hook = true;
    ++t_count.total;
    if (called_from_double()) ++t_count.in_double;
    t_in_hook = false;
}

struct SegmentsOf {
    std::uintptr_t address;
    bool found;
};

int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
    auto* want = static_cast<SegmentsOf*>(data);
    Range ranges[kMaxRanges];
    std::size_t n = 0;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && n < kMaxRanges; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const std::uintptr_t end = begin + ph.p_memsz;
        if (want->address >= begin && want->address < end) holds = true;
        ranges[n++] = {begin, end};
    }
    if (!holds) return 0;
    for (std::size_t i = 0; i < n; ++i) g_double[i] = ranges[i];
    g_double_ranges = n;
    want->found = true;
    return 1;
}

#if NEMLO_BENCH_COUNTING && !NEMLO_BENCH_MALLOC_HOOKS
void* counted_new(std::size_t size) {
    count_one();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* counted_new(std::size_t size, std::align_val_t alignment) {
    count_one();
    const auto a = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size + a - 1) / a * a;
    if (void* p = std::aligned_alloc(a, rounded != 0 ? rounded : a)) return p;
    throw std::bad_alloc();
}
#elif NEMLO_BENCH_COUNTING
// The malloc hooks count; operator new only has to get there.
void* counted_new(std::size_t size) {
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* counted_new(std::size_t size, std::align_val_t alignment) {
    void* p = nullptr;
    const auto a = static_cast<std::size_t>(alignment);
    if (::posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size != 0 ? size : 1) == 0) return p;
    throw std::bad_alloc();
}
#endif

}  // namespace

bool alloc_counting_available() noexcept { return NEMLO_BENCH_COUNTING != 0; }

void attribute_to_double(const void* symbol) noexcept {
    SegmentsOf want{reinterpret_cast<std::uintptr_t>(symbol), false};
    dl_iterate_phdr(&collect_segments, &want);
    // The first unwind may set up caches; do it now, while nothing counts.
    (void)called_from_double();
}

void begin_counting() noexcept {
    t_count = {};
    t_counting = true;
}

AllocCount end_counting() noexcept {
    t_counting = false;
    return t_count;
}

}  // namespace nemlo::bench

#if NEMLO_BENCH_MALLOC_HOOKS
extern "C" {

void* malloc(std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_malloc(size);
}

void free(void* p) noexcept { __libc_free(p); }

void* calloc(std::size_t n, std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    nemlo::bench::count_one();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
    nemlo::bench::count_one();
    return __libc_pvalloc(size);
}

}  // extern "C"
#endif

#if NEMLO_BENCH_COUNTING
void* operator new(std::size_t size) { return nemlo::bench::counted_new(size); }
void* operator new[](std::size_t size) { return nemlo::bench::counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return nemlo::bench::counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return nemlo::bench::counted_new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return nemlo::bench::counted_new(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return nemlo::bench::counted_new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return nemlo::bench::counted_new(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return nemlo::bench::counted_new(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
