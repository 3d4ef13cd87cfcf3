// The USB family's operations, written against the port interface so the
// same code runs on every backend; the exported functions pass the USB
// backend (the vendor's D2XX library, or the kernel's driver on Linux).
#pragma once

#include <cstdint>

#include "Nemlo.h"
#include "port/port.h"

namespace nemlo::usb {

std::int32_t open_port(Port& port, const char* description, std::uint32_t baud, Handle* handle) noexcept;
std::int32_t close_port(Port& port, Handle handle) noexcept;

std::int32_t hello(Port& port, Handle handle, std::int32_t address, HelloRecord* record) noexcept;
std::int32_t measure(Port& port, Handle handle, std::int32_t address, std::uint16_t* value) noexcept;
std::int32_t lock_result(Port& port, Handle handle, std::int32_t address) noexcept;
std::int32_t start_stream(Port& port, Handle handle, std::int32_t address) noexcept;
std::int32_t stop_stream(Port& port, Handle handle, std::int32_t address) noexcept;
std::int32_t get_stream_measure(Port& port, Handle handle, std::uint16_t* value) noexcept;

std::int32_t read_custom_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t first,
                                   std::int32_t count, std::uint8_t* data) noexcept;
std::int32_t write_custom_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t first,
                                    std::int32_t count, const std::uint8_t* data) noexcept;
std::int32_t read_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t code,
                            std::int32_t* value) noexcept;
std::int32_t write_parameter(Port& port, Handle handle, std::int32_t address, std::int32_t code,
                             std::int32_t value) noexcept;

std::int32_t flush_to_flash(Port& port, Handle handle, std::int32_t address) noexcept;
std::int32_t restore_from_flash(Port& port, Handle handle, std::int32_t address) noexcept;

std::int32_t custom_cmd(Port& port, Handle handle, const std::uint8_t* request, std::uint32_t request_length,
                        std::uint8_t* reply, std::uint32_t* reply_length) noexcept;

}  // namespace nemlo::usb
