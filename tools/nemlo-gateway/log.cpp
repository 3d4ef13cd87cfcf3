#include "log.h"

#include <cstdio>
#include <mutex>

#include "time_text.h"

namespace nemlo::gateway {

std::string iso_time(SystemClock::time_point t) { return common::iso_time(t, 6); }

void log_line(std::string_view text) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::fprintf(stderr, "nemlo-gateway: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace nemlo::gateway
