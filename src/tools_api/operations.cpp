#include "tools_api/operations.h"

namespace nemlo::tools {

#define NEMLO_TOOLS_SERIAL(name, Export, parameters, arguments) &serial::name,
#define NEMLO_TOOLS_USB(name, Export, parameters, arguments) &usb::name,

const Family kSerialFamily{NEMLO_OPERATIONS(NEMLO_TOOLS_SERIAL) false};
const Family kUsbFamily{NEMLO_OPERATIONS(NEMLO_TOOLS_USB) true};

}  // namespace nemlo::tools
