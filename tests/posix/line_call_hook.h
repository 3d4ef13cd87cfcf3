// A record of the line calls this test program makes on one descriptor, the
// backend's included (the program is linked with --wrap for ioctl, tcdrain,
// tcflush and write). It shows what a pseudo-terminal hides or refuses:
// a pty refuses the modem-line ioctls and has no lines to look at, its
// tcdrain returns at once, and its output queue is read by the other side as
// soon as it is written. The calls themselves are what the backend decides,
// so the tests compare them, in order, with what they must be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nemlo::test {

// Records calls on every descriptor, for a test that cannot know the
// descriptor before the call that opens it.
inline constexpr int kEveryDescriptor = -2;

// Starts recording the calls made on `fd` (any earlier record is dropped).
// Lines: "write 2" (bytes asked), "tcdrain", "tcflush TCIFLUSH",
// "ioctl TIOCMBIS DTR", "ioctl TIOCMBIC RTS", "ioctl TCSETS2", and
// "ioctl 0x540b" for any other request.
void record_line_calls(int fd);
// Stops recording and returns what was recorded.
std::vector<std::string> recorded_line_calls();

// What the last recorded TCSETS2 asked the kernel for, before the driver
// could drop anything (a pseudo-terminal drops PARENB).
struct AskedLine {
    std::uint32_t cflag;
    std::uint32_t input_rate;
    std::uint32_t output_rate;
};
std::optional<AskedLine> last_asked_line();

}  // namespace nemlo::test
