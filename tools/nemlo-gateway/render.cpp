/*
 * Picks the info or the status payload by the event's kind, and can store the text in the event's
 * payload field.
 */
#include "render.h"

#include "payload.h"

namespace nemlo::gateway {

std::string render_payload(const SensorEvent& e) {
    if (e.kind == SensorEvent::Kind::kInfo) return info_payload(e.sensor, e.where, e.address, e.hello, e.time);
    return status_payload(e.sensor, e.state, e.reason, e.time, e.dropped);
}

SensorEvent rendered(SensorEvent e) {
    e.payload = render_payload(e);
    return e;
}

}  // namespace nemlo::gateway
