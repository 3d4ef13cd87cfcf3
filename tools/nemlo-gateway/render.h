// The MQTT output's side of the scheduler's events: the plain data of a
// SensorEvent rendered as the JSON payload its topic carries (payload.h).
// The scheduler and the queue know nothing of it, so another output can
// take the same events as they are.
#pragma once

#include <string>

#include "scheduler.h"

namespace nemlo::gateway {

// The payload of the sensor's info or status topic.
std::string render_payload(const SensorEvent& e);
// The event with its payload filled in.
SensorEvent rendered(SensorEvent e);

}  // namespace nemlo::gateway
