// The USB family's operations, written against the port interface so the
// same code runs on every backend; the exported functions pass the USB
// backend (the vendor's D2XX library, or the kernel's driver on Linux). One
// per row of abi/operation_list.h, each taking the port and then the
// exported function's parameters (open_port's name is the bridge's
// description).
#pragma once

#include <cstdint>

#include "Nemlo.h"
#include "abi/operation_list.h"
#include "port/port.h"

namespace nemlo::usb {

NEMLO_OPERATIONS(NEMLO_DECLARE_OPERATION)

}  // namespace nemlo::usb
