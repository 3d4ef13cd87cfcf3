// Home Assistant's MQTT discovery, as an output of its own (output.h).
//
// With [homeassistant] discovery = true every configured sensor has one
// retained record on PREFIX/sensor/HOST_NAME/config (PREFIX "homeassistant"
// unless configured; HOST_NAME the host's level and the sensor's name,
// joined by '_', with every character Home Assistant does not take in an id
// written as '_'). It names the sensor's value topic as its state, reads
// the value with the template {{ value_json.value }}, and takes the host's
// status topic ("online", or the will "offline") as its availability, so
// Home Assistant shows a sensor as soon as the gateway publishes it.
//
// A sensor taken out of the configuration (on a reload, or while the
// gateway was stopped) has its record removed: an empty retained message on
// its topic. The topics announced are kept in a small file beside the queue
// so that a later start knows what to remove.
//
// The records go out through a retain function (the MQTT publisher's
// retain(), which publishes them again on every connect).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "output.h"
#include "topics.h"

namespace nemlo::gateway {

class HomeAssistantDiscovery final : public Output {
public:
    using Retain = std::function<void(const std::string& topic, const std::string& payload)>;
    // `state_file`: where the announced topics are kept (empty: nowhere).
    HomeAssistantDiscovery(std::string prefix, Topics topics, std::string state_file, Retain retain);

    void sensors(const std::vector<SensorSpec>& sensors) override;

    // The record's topic and payload for one sensor.
    static std::string config_topic(const std::string& prefix, const std::string& host, const std::string& sensor);
    static std::string config_payload(const Topics& topics, const std::string& sensor);

private:
    void load();
    void save() const;

    const std::string prefix_;
    const Topics topics_;
    const std::string state_file_;
    Retain retain_;
    bool loaded_ = false;
    std::map<std::string, std::string> announced_;  // topic -> payload ("" for one read from the file)
};

}  // namespace nemlo::gateway
