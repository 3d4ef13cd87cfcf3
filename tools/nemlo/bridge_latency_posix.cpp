// Linux describes each terminal in sysfs: /sys/class/tty/NAME/device leads
// to its driver's device, which for a USB serial adapter sits below a USB
// interface and, for the FTDI driver, holds latency_timer. Other systems
// assume every port may be an adapter.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "bridge_latency.h"

namespace nemlo::cli {
namespace {

constexpr std::chrono::milliseconds kDefaultLatency{16};

}  // namespace

std::chrono::milliseconds bridge_latency(const std::string& path) {
#if defined(__linux__)
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return kDefaultLatency;
    const std::string node = resolved;
    const std::string name = node.substr(node.rfind('/') + 1);
    // A pseudo-terminal has no device; neither has anything not in sysfs.
    if (node.rfind("/dev/pts/", 0) == 0) return std::chrono::milliseconds(0);
    const std::string device = "/sys/class/tty/" + name + "/device";
    char target[PATH_MAX];
    if (::realpath(device.c_str(), target) == nullptr) return kDefaultLatency;
    const std::string driver_device = target;
    if (driver_device.find("/usb") == std::string::npos) return std::chrono::milliseconds(0);
    std::ifstream timer(driver_device + "/latency_timer");
    long ms = 0;
    if (timer >> ms && ms >= 0 && ms <= 255) return std::chrono::milliseconds(ms);
    return kDefaultLatency;
#else
    (void)path;
    return kDefaultLatency;
#endif
}

}  // namespace nemlo::cli
