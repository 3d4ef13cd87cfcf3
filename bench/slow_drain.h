// A real UART's drain, for the benchmark's pseudo-terminal: Linux's tcdrain
// there polls "transmitter empty" in whole-jiffy sleeps (4 ms at HZ=250),
// where a pty's returns at once. The benchmark defines tcdrain itself, so
// its definition serves every caller in the process, libnemlo included.
#pragma once

#include <cstdint>

namespace nemlo::bench {

inline constexpr double kJiffyMs = 4.0;

// While on, every tcdrain on the calling thread sleeps one jiffy first; the
// simulated sensor's thread is never slowed.
void slow_drain_on_this_thread(bool on) noexcept;
// The tcdrain calls made on the calling thread so far.
std::uint64_t drains_on_this_thread() noexcept;

}  // namespace nemlo::bench
