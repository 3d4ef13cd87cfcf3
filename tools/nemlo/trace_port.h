// The --trace lines of what a TracePort (tools_api/trace_port.h) saw: one
// line of text or one JSON object per purge, write, pause and read.
#pragma once

#include <string>

#include "tools_api/trace_port.h"

namespace nemlo::cli {

using tools::ExchangeRecord;
using tools::TraceEvent;
using tools::TracePort;

// "+0.012345 write 01 86 (2 written)": the --trace line.
std::string trace_text(const TraceEvent& event);
// {"t":0.012345,"op":"write","bytes":[1,134],"written":2,"ok":true}.
std::string trace_json(const TraceEvent& event);

}  // namespace nemlo::cli
