// libFuzzer entry: every input is one operation against the scripted port.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)nemlo::fuzz::run_one(data, size);
    return 0;
}
