// What the scheduler reports besides values, as plain data: a sensor's info
// (the hello record of one open) or a change of its state. Each output
// renders it as it needs; the scheduler knows no topic or payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <Nemlo.h>

namespace nemlo::gateway {

// The states a sensor's status reports.
enum class SensorState : std::uint8_t {
    kSilent,      // no answer, or no stream result
    kPortGone,    // the port cannot be opened (or the stream not started)
    kReopened,    // open again after one of the above
    kWorkerLost,  // the process serving its port ended, or could not start
    kDropped,     // values dropped from a full queue or not stored
    kRefused,     // the broker refused its values (not authorised, ...)
};

// The state's name as the status carries it: "silent", "port gone", ...
std::string_view state_name(SensorState state);
// The state of a name, or nothing.
std::optional<SensorState> state_of(std::string_view name);

struct SensorEvent {
    enum class Kind : std::uint8_t { kInfo, kStatus };
    Kind kind = Kind::kStatus;
    std::string sensor;
    std::string time;  // the host's clock, as iso_time() gives it
    // kInfo: where the sensor is (a path, or "usb:" and the description),
    // its address and its hello record.
    std::string where;
    int address = 0;
    HelloRecord hello{};
    // kStatus: the new state with its reason, and for kDropped the values
    // dropped.
    SensorState state = SensorState::kSilent;
    std::string reason;
    std::uint64_t dropped = 0;

    static SensorEvent info(std::string sensor, std::string time, std::string where, int address,
                            const HelloRecord& hello);
    static SensorEvent status(std::string sensor, std::string time, SensorState state, std::string reason,
                              std::uint64_t dropped = 0);
};

}  // namespace nemlo::gateway
