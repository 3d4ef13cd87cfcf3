// The descriptors this process has open, from /proc/self/fd: what a test
// compares before and after a call to show that nothing was left open.
#pragma once

#include <cstddef>

namespace nemlo::test {

std::size_t open_descriptors();

}  // namespace nemlo::test
