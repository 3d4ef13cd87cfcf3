#include "sensor_event.h"

#include <array>
#include <utility>

namespace nemlo::gateway {

namespace {

constexpr std::array<std::pair<SensorState, std::string_view>, 6> kNames{{
    {SensorState::kSilent, "silent"},
    {SensorState::kPortGone, "port gone"},
    {SensorState::kReopened, "reopened"},
    {SensorState::kWorkerLost, "worker lost"},
    {SensorState::kDropped, "dropped"},
    {SensorState::kRefused, "refused"},
}};

}  // namespace

std::string_view state_name(SensorState state) {
    for (const auto& [s, name] : kNames) {
        if (s == state) return name;
    }
    return "unknown";
}

std::optional<SensorState> state_of(std::string_view name) {
    for (const auto& [s, n] : kNames) {
        if (n == name) return s;
    }
    return std::nullopt;
}

SensorEvent SensorEvent::info(std::string sensor, std::string time, std::string where, int address,
                              const HelloRecord& hello) {
    SensorEvent e;
    e.kind = Kind::kInfo;
    e.sensor = std::move(sensor);
    e.time = std::move(time);
    e.where = std::move(where);
    e.address = address;
    e.hello = hello;
    return e;
}

SensorEvent SensorEvent::status(std::string sensor, std::string time, SensorState state, std::string reason,
                                std::uint64_t dropped) {
    SensorEvent e;
    e.kind = Kind::kStatus;
    e.sensor = std::move(sensor);
    e.time = std::move(time);
    e.state = state;
    e.reason = std::move(reason);
    e.dropped = dropped;
    return e;
}

}  // namespace nemlo::gateway
