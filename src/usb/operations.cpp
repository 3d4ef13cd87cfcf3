// The USB family's operations: each one written once in operations/, over
// the USB link's form of it (UsbExchange).
#include "usb/operations.h"

#include "operations/all.h"
#include "usb/usb_exchange.h"

namespace nemlo::usb {

using Exchange = UsbExchange;
NEMLO_OPERATIONS(NEMLO_DEFINE_FAMILY_OPERATION)

}  // namespace nemlo::usb
