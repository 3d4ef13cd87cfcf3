/*
 * Fills both operation tables from one macro list, so their entries keep the same order; the
 * trailing bool marks USB.
 */
#include "family.h"

namespace nemlo::cli {

#define NEMLO_CLI_SERIAL(name, Export, parameters, arguments) &serial::name,
#define NEMLO_CLI_USB(name, Export, parameters, arguments) &usb::name,

const Family kSerialFamily{NEMLO_OPERATIONS(NEMLO_CLI_SERIAL) false};
const Family kUsbFamily{NEMLO_OPERATIONS(NEMLO_CLI_USB) true};

}  // namespace nemlo::cli
