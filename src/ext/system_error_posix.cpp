// The system's error numbers on POSIX: errno, and what it says of a port.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ext/last_failure.h"

namespace nemlo {

std::int32_t last_system_error() noexcept { return errno; }

void reset_system_error() noexcept { errno = 0; }

FailureReason reason_of(FailureStage stage, std::int32_t error) noexcept {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return stage == FailureStage::open ? FailureReason::no_such_port : FailureReason::hung_up;
        case EACCES:
        case EPERM:
        case EROFS:
            return FailureReason::permission;
        case EBUSY:
#if EWOULDBLOCK != EBUSY
        case EWOULDBLOCK:
#endif
            return stage == FailureStage::open ? FailureReason::busy : FailureReason::none;
        case ENOTTY:
        case EISDIR:
            return FailureReason::not_serial;
        case ENXIO:
        case ENODEV:
            return stage == FailureStage::open ? FailureReason::no_such_port : FailureReason::hung_up;
        case EIO:
        case EPIPE:
        case EBADF:
            return stage == FailureStage::open ? FailureReason::none : FailureReason::hung_up;
        default:
            return FailureReason::none;
    }
}

namespace {

// The XSI strerror_r returns a status and fills the buffer; the GNU one
// returns the text, which may live elsewhere.
[[maybe_unused]] const char* error_text(int status, const char* buffer) noexcept {
    return status == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* error_text(const char* text, const char*) noexcept { return text; }

}  // namespace

void system_error_text(std::int32_t error, char* text, std::uint32_t size) noexcept {
    if (text == nullptr || size == 0) return;
    char buffer[128] = "";
    std::snprintf(text, size, "%s", error_text(::strerror_r(error, buffer, sizeof buffer), buffer));
}

}  // namespace nemlo
