#include "output.h"

#include <cerrno>

#include "format.h"
#include "signals.h"

namespace nemlo::cli {
namespace {

bool g_json_messages = false;
std::string g_command;

}  // namespace

void set_json_messages(bool json) { g_json_messages = json; }
bool json_messages() { return g_json_messages; }
void set_command_name(const std::string& command) { g_command = command; }

std::string json_result(const std::string& fields) {
    std::string line = "{\"ok\":true,\"command\":" + json_string(g_command);
    if (!fields.empty()) line += "," + fields;
    return line + "}";
}

void report(const std::string& message, int status) {
    // After a stop signal or a closed pipe the tool exits with that status,
    // whatever failed on the way out.
    if (const auto stopped = stop_status(); stopped && status != kExitUsage) status = *stopped;
    std::string line = message;
    if (g_json_messages) {
        line = "{\"ok\":false";
        if (!g_command.empty()) line += ",\"command\":" + json_string(g_command);
        line += ",\"error\":" + json_string(message) + ",\"exit\":" + std::to_string(status) + "}";
    }
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

void trace_line(const TraceEvent& event) {
    const std::string line = g_json_messages ? trace_json(event) : trace_text(event);
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

bool write_line(std::FILE* out, const std::string& line) {
    return std::fputs(line.c_str(), out) >= 0 && std::fputc('\n', out) != EOF && std::fflush(out) == 0;
}

int write_failed(const std::string& name) {
    if (note_output_error(errno)) return kExitFailed;
    report("cannot write to " + name + " (" + error_text(errno) + ")");
    return kExitFailed;
}

int print(const std::string& line) { return write_line(stdout, line) ? kExitOk : write_failed("stdout"); }

}  // namespace nemlo::cli
