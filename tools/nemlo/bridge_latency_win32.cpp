// Windows names no COM port's hardware to a program that has only its name
// short of SetupAPI's device tree: every port is taken for a USB adapter
// with the FTDI driver's default latency timer, which only makes a quiet
// line's wait a little longer on a plain UART.
#include "bridge_latency.h"

namespace nemlo::cli {

std::chrono::milliseconds bridge_latency(const std::string& path) {
    (void)path;
    return std::chrono::milliseconds(16);
}

}  // namespace nemlo::cli
