// The thread's last failure (NemloExt_LastError) and the quiet-line check
// (NemloExt_WaitQuiet) for the project's tools, which call the operations
// directly rather than through the exports; not part of the library's ABI
// (see tools_api/README.md). A tool clears the record before an operation
// and reads it when the operation returned 0.
#pragma once

#include "ext/last_failure.h"
#include "link/quiet_line.h"

namespace nemlo::tools {

using nemlo::clear_failure;
using nemlo::describe_failure;
using nemlo::Failure;
using nemlo::FailureReason;
using nemlo::FailureStage;
using nemlo::thread_failure;

using nemlo::quiet_window_ms;
using nemlo::QuietLine;
using nemlo::wait_quiet;

}  // namespace nemlo::tools
