// Why a port did not open. The library says only that it did not; once it
// has failed, the tool looks at the path itself, the way the open went, and
// names the first obstacle in the system's terms.
#pragma once

#include <string>

namespace nemlo::cli {

// "no such file", "permission denied", "in use by another program", "not a
// serial port", or the system's own text for anything else; "cannot be
// set up as a serial port" when nothing stands in the way.
std::string open_failure_reason(const std::string& path);

}  // namespace nemlo::cli
