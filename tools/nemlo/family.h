// The two families of operations that reach a sensor, serial and USB, as
// the tools' interface offers them (tools_api/operations.h).
#pragma once

#include "tools_api/operations.h"

namespace nemlo::cli {

using tools::Family;
using tools::kSerialFamily;
using tools::kUsbFamily;

}  // namespace nemlo::cli
