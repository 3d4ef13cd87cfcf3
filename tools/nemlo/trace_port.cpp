/*
 * Renders one recorded port event either as a readable line or as a JSON object. Both forms share
 * the operation name and the time format, then switch on the event kind to pick which of value,
 * count and bytes to show. The outcome comes last in both, with system error text only when an
 * error number was recorded.
 */
#include "trace_port.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "format.h"

namespace nemlo::cli {
namespace {

const char* op_name(TraceEvent::Kind kind) {
    switch (kind) {
        case TraceEvent::Kind::kPurge:
            return "purge";
        case TraceEvent::Kind::kWrite:
            return "write";
        case TraceEvent::Kind::kSleep:
            return "sleep";
        case TraceEvent::Kind::kRead:
            return "read";
    }
    // Reached only by a value outside the enumerators; having no default lets the compiler warn
    // when a new kind is not handled.
    return "?";
}

// Converts to fractional seconds, rounded to microseconds: 12,345,000 ns becomes "0.012345". The
// longest nanosecond count needs far fewer than 32 characters.
std::string seconds(std::chrono::nanoseconds at) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(at).count());
    return text;
}

void append_failure(std::string& line, const TraceEvent& e) {
    if (e.ok) return;
    line += " failed";
    if (e.error != 0) {
        line += ": ";
        line += error_text(e.error);
    }
}

}  // namespace

// Lines are built by appending: GCC 12 warns falsely (-Wrestrict) about
// chains of operator+ at -O2 and above.
std::string trace_text(const TraceEvent& e) {
    std::string line = "+";
    line += seconds(e.at);
    line += ' ';
    line += op_name(e.kind);
    switch (e.kind) {
        case TraceEvent::Kind::kPurge:
        case TraceEvent::Kind::kSleep:
            line += ' ';
            line += std::to_string(e.value);
            break;
        case TraceEvent::Kind::kWrite:
            line += ' ';
            line += hex_bytes(e.bytes);
            line += " (";
            line += std::to_string(e.count);
            line += " written)";
            break;
        case TraceEvent::Kind::kRead:
            line += ' ';
            line += std::to_string(e.value);
            line += ", got ";
            line += std::to_string(e.count);
            // A read that brought no bytes ends after its count, without a dangling colon.
            if (!e.bytes.empty()) {
                line += ": ";
                line += hex_bytes(e.bytes);
            }
            break;
    }
    append_failure(line, e);
    return line;
}

std::string trace_json(const TraceEvent& e) {
    std::string line = "{\"t\":";
    line += seconds(e.at);
    line += ",\"op\":\"";
    line += op_name(e.kind);
    line += '"';
    // Writes the value as it stands, so callers must pass finished JSON: numbers, arrays, true or
    // false, or text already quoted by json_string. The leading comma relies on "t" and "op"
    // having been written first.
    const auto field = [&line](const char* name, const std::string& value) {
        line += ",\"";
        line += name;
        line += "\":";
        line += value;
    };
    switch (e.kind) {
        case TraceEvent::Kind::kPurge:
            field("flags", std::to_string(e.value));
            break;
        case TraceEvent::Kind::kSleep:
            field("ms", std::to_string(e.value));
            break;
        case TraceEvent::Kind::kWrite:
            field("bytes", json_array(e.bytes));
            field("written", std::to_string(e.count));
            break;
        case TraceEvent::Kind::kRead:
            field("asked", std::to_string(e.value));
            field("received", std::to_string(e.count));
            field("bytes", json_array(e.bytes));
            break;
    }
    field("ok", e.ok ? "true" : "false");
    // A failure without an error number shows only "ok":false, so readers of the output must treat
    // "error" as optional.
    if (!e.ok && e.error != 0) field("error", json_string(error_text(e.error)));
    line += '}';
    return line;
}

}  // namespace nemlo::cli
