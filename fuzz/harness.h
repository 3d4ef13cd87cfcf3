// One fuzz input: one operation of either family with its arguments, run
// against the scripted port, and every promise of the C API checked after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/operation_list.h"

namespace nemlo::fuzz {

// Both families, one after the other: every row of the operation list twice.
inline constexpr int kOperationCount = 2 * NEMLO_OPERATION_COUNT;

// The operation's name, "serial_hello" .. "usb_custom_cmd", by index.
const char* operation_name(int index) noexcept;

struct Outcome {
    int operation;       // 0 .. kOperationCount - 1
    std::int32_t result;
};

// Aborts on any broken promise.
Outcome run_one(const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace nemlo::fuzz
