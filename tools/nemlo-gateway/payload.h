// The MQTT output's payloads: the JSON each topic carries. Only the MQTT
// publisher renders them; the scheduler, the workers and the queue hand it
// plain data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <Nemlo.h>

#include "log.h"
#include "sensor_event.h"
#include "topics.h"

namespace nemlo::gateway {

// A JSON string literal, quotes included.
std::string json_string(std::string_view text);

// {"sensor": NAME, "seq": N, "time": T, "value": V, "epoch": E}. The epoch
// names the queue that numbered seq (0: left out); seq values compare only
// within one epoch.
std::string value_payload(const std::string& sensor, std::int64_t seq, const std::string& time, std::uint32_t value,
                          std::int64_t epoch = 0);
// The hello record of one open, with where the sensor is.
std::string info_payload(const std::string& sensor, const std::string& where, int address, const HelloRecord& hello,
                         const std::string& time);
// {"sensor": NAME, "state": S, "reason": R, "time": T}, plus "dropped": N when given.
std::string status_payload(const std::string& sensor, std::string_view state, std::string_view reason,
                           const std::string& time, std::uint64_t dropped = 0);
// The payload of an event's info or status topic.
std::string render_payload(const SensorEvent& e);

}  // namespace nemlo::gateway
