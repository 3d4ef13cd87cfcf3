// nemlo_measure_loop PORT BAUD RUNS: the C side of bench/python_measure.py.
//
// Opens PORT through the C ABI alone, makes two warm-up measurements, then
// times RUNS calls of Nemlo_Measure and prints each one's wall time in
// nanoseconds, one per line. Exit status 1 when a call fails, 2 for bad usage.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Nemlo.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: nemlo_measure_loop PORT BAUD RUNS\n");
        return 2;
    }
    const auto baud = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const long runs = std::strtol(argv[3], nullptr, 10);
    if (baud == 0 || runs <= 0) {
        std::fprintf(stderr, "nemlo_measure_loop: BAUD and RUNS must be positive\n");
        return 2;
    }
    DeviceHandle handle = NEMLO_INVALID_HANDLE;
    if (Nemlo_OpenPort(argv[1], baud, &handle) == 0) {
        std::fprintf(stderr, "nemlo_measure_loop: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<long long> ns;
    ns.reserve(static_cast<std::size_t>(runs));
    int status = 0;
    std::uint16_t value = 0;
    for (long i = -2; i < runs && status == 0; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = Nemlo_Measure(handle, 1, &value) == 1;
        const auto end = std::chrono::steady_clock::now();
        if (!ok) status = 1;
        if (i >= 0) ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    }
    (void)Nemlo_ClosePort(handle);
    if (status != 0) {
        std::fprintf(stderr, "nemlo_measure_loop: a measurement failed\n");
        return status;
    }
    for (const long long t : ns) std::printf("%lld\n", t);
    return 0;
}
