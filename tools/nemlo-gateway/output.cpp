#include "output.h"

namespace nemlo::gateway {

void Outputs::start() {
    for (Output* o : outputs_) o->start();
}

void Outputs::sensors(const std::vector<SensorSpec>& sensors) {
    for (Output* o : outputs_) o->sensors(sensors);
}

void Outputs::readings(const std::vector<QueuedValue>& values) {
    for (Output* o : outputs_) o->readings(values);
}

void Outputs::event(const SensorEvent& event) {
    for (Output* o : outputs_) o->event(event);
}

void Outputs::queue_health(const QueueHealth& health) {
    for (Output* o : outputs_) o->queue_health(health);
}

void Outputs::stop(std::chrono::milliseconds timeout) {
    for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it) (*it)->stop(timeout);
}

}  // namespace nemlo::gateway
