#include "ext/last_failure.h"

#include <cstdio>
#include <cstring>

namespace nemlo {

Failure& thread_failure() noexcept {
    static thread_local Failure failure;
    return failure;
}

void note_system_failure(FailureStage stage, std::uint32_t expected, std::uint32_t received) noexcept {
    const std::int32_t error = last_system_error();
    thread_failure() = Failure{stage, error, expected, received, reason_of(stage, error)};
}

void note_failure(FailureStage stage, std::uint32_t expected, std::uint32_t received, FailureReason reason) noexcept {
    thread_failure() = Failure{stage, 0, expected, received, reason};
}

namespace {

const char* reason_text(FailureReason reason) noexcept {
    switch (reason) {
        case FailureReason::no_such_port:
            return "no such port";
        case FailureReason::permission:
            return "permission denied";
        case FailureReason::busy:
            return "in use by another program";
        case FailureReason::not_serial:
            return "not a serial port";
        case FailureReason::settings:
            return "cannot be set up as a serial port";
        case FailureReason::no_usb_driver:
            return "no USB driver on this system";
        case FailureReason::no_such_bridge:
            return "no USB bridge with that description";
        case FailureReason::hung_up:
            return "the port went away";
        case FailureReason::none:
            break;
    }
    return nullptr;
}

const char* stage_text(FailureStage stage) noexcept {
    switch (stage) {
        case FailureStage::argument:
            return "argument";
        case FailureStage::open:
            return "open";
        case FailureStage::purge:
            return "purge";
        case FailureStage::write:
            return "write";
        case FailureStage::read:
            return "read";
        case FailureStage::reply:
            return "reply";
        case FailureStage::unrequested:
            return "unrequested data";
        case FailureStage::none:
            break;
    }
    return "";
}

}  // namespace

std::uint32_t describe_failure(const Failure& f, char* text, std::uint32_t size) noexcept {
    char cause[160] = "";
    if (const char* r = reason_text(f.reason)) {
        std::snprintf(cause, sizeof cause, "%s", r);
    } else if (f.system_error != 0) {
        system_error_text(f.system_error, cause, sizeof cause);
    }
    char line[320] = "";
    switch (f.stage) {
        case FailureStage::none:
            break;
        case FailureStage::argument:
            std::snprintf(line, sizeof line, "refused argument");
            break;
        case FailureStage::read:
            if (cause[0] != '\0') {
                std::snprintf(line, sizeof line, "read: %s (%u of %u bytes)", cause, f.received, f.expected);
            } else if (f.received == 0) {
                std::snprintf(line, sizeof line, "no reply (0 of %u bytes)", f.expected);
            } else {
                std::snprintf(line, sizeof line, "short reply (%u of %u bytes)", f.received, f.expected);
            }
            break;
        case FailureStage::write:
            std::snprintf(line, sizeof line, "write: %s (%u of %u bytes)", cause[0] != '\0' ? cause : "not written",
                          f.received, f.expected);
            break;
        case FailureStage::reply:
            std::snprintf(line, sizeof line, "unexpected reply (%u bytes)", f.received);
            break;
        case FailureStage::unrequested:
            std::snprintf(line, sizeof line, "unrequested data on the line (%u bytes; is a sensor still streaming?)",
                          f.received);
            break;
        case FailureStage::open:
        case FailureStage::purge:
            std::snprintf(line, sizeof line, "%s: %s", stage_text(f.stage), cause[0] != '\0' ? cause : "failed");
            break;
    }
    const std::size_t length = std::strlen(line);
    if (text != nullptr && size != 0) std::snprintf(text, size, "%s", line);
    return static_cast<std::uint32_t>(length);
}

}  // namespace nemlo
