// Where the tool's words go: results on stdout, one line for a failure on
// stderr, plain or, with --json, one JSON object a line, and the exit
// status that goes with each kind of failure.
#pragma once

#include <cstdio>
#include <string>

#include "trace_port.h"

namespace nemlo::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the sensor did not answer as required
inline constexpr int kExitUsage = 2;   // the request itself was wrong; nothing was sent
// 128 + the signal, as a shell reports a program the signal ended.
inline constexpr int kExitSignalBase = 128;

// What went wrong, as a script tells failures apart: each kind has its exit
// status and the word the JSON error carries as "kind".
enum class Failure {
    kNoReply,      // 1 "no-reply": no reply, a wrong or short one, or the line hung up
    kUsage,        // 2 "usage": nothing was sent
    kNoPort,       // 3 "no-port": no such port, not a serial port, no such USB bridge
    kPermission,   // 4 "permission": the port may not be opened
    kBusy,         // 5 "busy": another program has the port
    kUnrequested,  // 6 "unrequested": the sensor sends what nobody asked for
    kOutput,       // 7 "output": the result could not be written
    kFailed,       // 8 "failed": anything else (the port would not close)
};
int exit_status(Failure failure);
const char* failure_word(Failure failure);

// How messages go out: plain lines, or with --json one object per line
// ({"ok":false,"command":"hello","kind":"no-reply","error":"...","exit":1}
// for a failure).
void set_json_messages(bool json);
bool json_messages();
// The command every JSON line names: "hello", "param get".
void set_command_name(const std::string& command);
// {"ok":true,"command":"hello",FIELDS}: the one envelope of every JSON
// result line; `fields` without braces, may be empty.
std::string json_result(const std::string& fields);
// Prints one failure line on stderr and returns the exit status it goes
// with: the failure's, or after a stop signal or a closed pipe that of the
// signal (kind "interrupted").
int report(const std::string& message, Failure failure = Failure::kNoReply);
// Prints one trace line on stderr (text or JSON, as set).
void trace_line(const TraceEvent& event);

// Every result line is flushed at once: a script reading a pipe sees each
// measurement as it is taken, not when a buffer fills.
bool write_line(std::FILE* out, const std::string& line);
// Reports a failed write to `name` (errno) unless it was a closed pipe, and
// returns the output failure's status.
int write_failed(const std::string& name);
// One result line on stdout; kExitOk, or the status of the failed write.
int print(const std::string& line);

}  // namespace nemlo::cli
