#include "output.h"

#include <cerrno>

#include "console_text.h"
#include "format.h"
#include "signals.h"

namespace nemlo::cli {
namespace {

bool g_json_messages = false;
std::string g_command;

}  // namespace

int exit_status(Failure failure) {
    switch (failure) {
        case Failure::kNoReply:
            return 1;
        case Failure::kUsage:
            return kExitUsage;
        case Failure::kNoPort:
            return 3;
        case Failure::kPermission:
            return 4;
        case Failure::kBusy:
            return 5;
        case Failure::kUnrequested:
            return 6;
        case Failure::kOutput:
            return 7;
        case Failure::kFailed:
            return 8;
    }
    return 8;
}

const char* failure_word(Failure failure) {
    switch (failure) {
        case Failure::kNoReply:
            return "no-reply";
        case Failure::kUsage:
            return "usage";
        case Failure::kNoPort:
            return "no-port";
        case Failure::kPermission:
            return "permission";
        case Failure::kBusy:
            return "busy";
        case Failure::kUnrequested:
            return "unrequested";
        case Failure::kOutput:
            return "output";
        case Failure::kFailed:
            return "failed";
    }
    return "failed";
}

void set_json_messages(bool json) { g_json_messages = json; }
bool json_messages() { return g_json_messages; }
void set_command_name(const std::string& command) { g_command = command; }

std::string json_result(const std::string& fields) {
    std::string line = "{\"ok\":true,\"command\":" + json_string(g_command);
    if (!fields.empty()) line += "," + fields;
    return line + "}";
}

int report(const std::string& message, Failure failure) {
    int status = exit_status(failure);
    const char* kind = failure_word(failure);
    // After a stop signal or a closed pipe the tool exits with that status,
    // whatever failed on the way out.
    if (const auto stopped = stop_status(); stopped && failure != Failure::kUsage) {
        status = *stopped;
        kind = "interrupted";
    }
    std::string line = message;
    if (g_json_messages) {
        line = "{\"ok\":false,\"command\":" + json_string(g_command) + ",\"kind\":\"" + kind +
               "\",\"error\":" + json_string(message) + ",\"exit\":" + std::to_string(status) + "}";
    }
    (void)common::put_text(stderr, line + "\n");
    return status;
}

void trace_line(const TraceEvent& event) {
    // The command goes first in every JSON line, trace lines included.
    const std::string line = g_json_messages
                                 ? "{\"command\":" + json_string(g_command) + "," + trace_json(event).substr(1)
                                 : trace_text(event);
    (void)common::put_text(stderr, line + "\n");
}

bool write_line(std::FILE* out, const std::string& line) {
    return common::put_text(out, line + "\n") && std::fflush(out) == 0;
}

int write_failed(const std::string& name) {
    const int error = errno;
    if (note_output_error(error)) return exit_status(Failure::kOutput);
    return report("cannot write to " + name + " (" + error_text(error) + ")", Failure::kOutput);
}

int print(const std::string& line) { return write_line(stdout, line) ? kExitOk : write_failed("stdout"); }

}  // namespace nemlo::cli
