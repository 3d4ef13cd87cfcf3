// The MQTT topic tree of one host: PREFIX/HOST/status and, per sensor,
// PREFIX/HOST/NAME/value, .../info and .../status.
#pragma once

#include <string>

namespace nemlo::gateway {

struct Topics {
    std::string prefix;
    std::string host;

    std::string status() const { return prefix + "/" + host + "/status"; }
    std::string value(const std::string& sensor) const { return prefix + "/" + host + "/" + sensor + "/value"; }
    std::string info(const std::string& sensor) const { return prefix + "/" + host + "/" + sensor + "/info"; }
    std::string sensor_status(const std::string& sensor) const {
        return prefix + "/" + host + "/" + sensor + "/status";
    }
};

}  // namespace nemlo::gateway
