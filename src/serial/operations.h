// The serial family's operations, written against the port interface so the
// same code runs on every backend; the exported functions pass the
// platform's serial port. One per row of abi/operation_list.h, each taking
// the port and then the exported function's parameters.
#pragma once

#include <cstdint>

#include "Nemlo.h"
#include "abi/operation_list.h"
#include "port/port.h"

namespace nemlo::serial {

NEMLO_OPERATIONS(NEMLO_DECLARE_OPERATION)

}  // namespace nemlo::serial
