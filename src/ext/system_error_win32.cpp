// The system's error numbers on Windows: GetLastError, and what it says of
// a port.
#include <windows.h>

#include <cstdio>

#include "ext/last_failure.h"

namespace nemlo {

std::int32_t last_system_error() noexcept { return static_cast<std::int32_t>(::GetLastError()); }

void reset_system_error() noexcept { ::SetLastError(0); }

FailureReason reason_of(FailureStage stage, std::int32_t error) noexcept {
    const bool opening = stage == FailureStage::open;
    switch (static_cast<DWORD>(error)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return opening ? FailureReason::no_such_port : FailureReason::hung_up;
        // A COM port another program has open refuses the next with
        // "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return opening ? FailureReason::busy : FailureReason::hung_up;
        case ERROR_INVALID_FUNCTION:
            return FailureReason::not_serial;
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_INVALID_HANDLE:
            return opening ? FailureReason::none : FailureReason::hung_up;
        default:
            return FailureReason::none;
    }
}

void system_error_text(std::int32_t error, char* text, std::uint32_t size) noexcept {
    if (text == nullptr || size == 0) return;
    char buffer[256] = "";
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(error), 0, buffer, sizeof buffer, nullptr);
    DWORD end = n;
    while (end > 0 && (buffer[end - 1] == '\r' || buffer[end - 1] == '\n' || buffer[end - 1] == '.')) --end;
    buffer[end] = '\0';
    if (end == 0) {
        std::snprintf(text, size, "system error %ld", static_cast<long>(error));
    } else {
        std::snprintf(text, size, "%s", buffer);
    }
}

}  // namespace nemlo
