// Every operation of the operation list, written once over an Exchange (a
// family's link in one vocabulary: SerialExchange, UsbExchange). A family
// defines its exported operations as these, for its own Exchange:
//
//   namespace nemlo::serial {
//   using Exchange = SerialExchange;
//   NEMLO_OPERATIONS(NEMLO_DEFINE_FAMILY_OPERATION)
//   }
//
// Open, close and the raw command differ between the families in more
// than their link's form; an Exchange brings its own, and the templates
// here hand them on.
#pragma once

#include <cstdint>

#include "abi/operation_list.h"
#include "operations/flash.h"
#include "operations/identification.h"
#include "operations/parameters.h"
#include "operations/streaming.h"
#include "port/port.h"

namespace nemlo::operations {

template <class Exchange>
std::int32_t open_port(Port& port, const char* name, std::uint32_t baud, Handle* handle) noexcept {
    return Exchange::open_port(port, name, baud, handle);
}

template <class Exchange>
std::int32_t close_port(Port& port, Handle handle) noexcept {
    return Exchange::close_port(port, handle);
}

template <class Exchange>
std::int32_t custom_cmd(Port& port, Handle handle, const std::uint8_t* request, std::uint32_t request_length,
                        std::uint8_t* reply, std::uint32_t* reply_length) noexcept {
    return Exchange::custom_cmd(port, handle, request, request_length, reply, reply_length);
}

}  // namespace nemlo::operations

// A row of the operation list as the family's function, over the family's
// `Exchange`.
#define NEMLO_DEFINE_FAMILY_OPERATION(name, Export, parameters, arguments) \
  std::int32_t name(Port& port, NEMLO_UNWRAP parameters) noexcept {        \
    return operations::name<Exchange>(port, NEMLO_UNWRAP arguments);       \
  }
