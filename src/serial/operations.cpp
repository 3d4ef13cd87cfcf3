// The serial family's operations: each one written once in operations/,
// over the serial link's form of it (SerialExchange).
#include "serial/operations.h"

#include "operations/all.h"
#include "serial/serial_exchange.h"

namespace nemlo::serial {

using Exchange = SerialExchange;
NEMLO_OPERATIONS(NEMLO_DEFINE_FAMILY_OPERATION)

}  // namespace nemlo::serial
