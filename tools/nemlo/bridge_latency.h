// How long a USB serial adapter may hold received bytes back before it
// passes them on (an FTDI bridge's latency timer, 16 ms by default): what a
// listening for a quiet line must add to the bytes' own time on the line. A
// plain UART or a pseudo-terminal adds nothing.
#pragma once

#include <chrono>
#include <string>

namespace nemlo::cli {

// For the serial port at `path`: its latency timer where the system shows
// it, 16 ms for another USB adapter or one the system does not describe,
// and 0 for a port known to be no USB adapter.
std::chrono::milliseconds bridge_latency(const std::string& path);

}  // namespace nemlo::cli
