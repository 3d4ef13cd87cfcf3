// The messages between the gateway and its worker processes, in one place:
// SOCK_SEQPACKET records of a type byte, then fields (integers
// little-endian, strings as a 32-bit length and the bytes).
//   parent -> worker  'C' count, then per sensor: name port usb baud address
//                     measure_every_ms stream line
//   worker -> parent  'V' sensor index, value, time
//                     'E' kind (0 info, 1 status), sensor index, time, where,
//                     address, the hello record's 8 bytes, state, reason,
//                     dropped (low and high 32 bits)
// A worker names its sensors by their index in the configuration it was
// sent; the parent puts the names back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"
#include "sensor_event.h"

namespace nemlo::gateway::wire {

struct Reading {
    std::uint32_t sensor = 0;
    std::uint16_t value = 0;
    std::string time;
};
struct Event {
    std::uint32_t sensor = 0;
    SensorEvent event;  // its sensor name is not sent
};
using Message = std::variant<Reading, Event>;

// The longest record a worker sends (its reasons are cut to fit).
constexpr std::size_t kMaxMessage = 16384;

std::string encode_config(const std::vector<SensorSpec>& sensors);
std::optional<std::vector<SensorSpec>> decode_config(std::string_view record);
std::string encode(const Reading& reading);
std::string encode(const Event& event);
// A worker's message, or nothing when it is no well-formed one.
std::optional<Message> decode(std::string_view record);

// One record of any length (the configuration): 1 when read, 0 at the end
// of the stream, -1 when nothing waits (with MSG_DONTWAIT), -2 on an error.
int receive_any(int fd, std::string& out, int flags);
// One record of at most kMaxMessage bytes, in one receive, into `buffer`
// (which holds kMaxMessage bytes); the same results, with `size` set. A
// longer record is an error.
int receive(int fd, char* buffer, std::size_t& size, int flags);

}  // namespace nemlo::gateway::wire
