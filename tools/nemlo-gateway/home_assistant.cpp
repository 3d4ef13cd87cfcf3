#include "home_assistant.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "json_text.h"
#include "log.h"

namespace nemlo::gateway {

namespace {

// Home Assistant takes [a-zA-Z0-9_-] in a discovery id.
std::string id_part(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        const bool kept =
            (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!kept) c = '_';
    }
    return out;
}

std::string json(const std::string& text) { return common::json_string(text); }

}  // namespace

HomeAssistantDiscovery::HomeAssistantDiscovery(std::string prefix, Topics topics, std::string state_file, Retain retain)
    : prefix_(std::move(prefix)),
      topics_(std::move(topics)),
      state_file_(std::move(state_file)),
      retain_(std::move(retain)) {}

std::string HomeAssistantDiscovery::config_topic(const std::string& prefix, const std::string& host,
                                                 const std::string& sensor) {
    return prefix + "/sensor/" + id_part(host) + "_" + id_part(sensor) + "/config";
}

std::string HomeAssistantDiscovery::config_payload(const Topics& topics, const std::string& sensor) {
    const std::string id = "nemlo_" + id_part(topics.host) + "_" + id_part(sensor);
    return "{\"name\":" + json(sensor) + ",\"unique_id\":" + json(id) + ",\"object_id\":" + json(id) +
           ",\"state_topic\":" + json(topics.value(sensor)) +
           ",\"value_template\":\"{{ value_json.value }}\",\"state_class\":\"measurement\"" +
           ",\"json_attributes_topic\":" + json(topics.info(sensor)) +
           ",\"availability_topic\":" + json(topics.status()) +
           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"" +
           ",\"device\":{\"identifiers\":[" + json("nemlo_" + id_part(topics.host)) +
           "],\"name\":" + json(topics.host) + "}}";
}

void HomeAssistantDiscovery::load() {
    loaded_ = true;
    if (state_file_.empty()) return;
    std::ifstream in(state_file_);
    std::string topic;
    while (std::getline(in, topic)) {
        if (!topic.empty()) announced_.emplace(topic, "");
    }
}

void HomeAssistantDiscovery::save() const {
    if (state_file_.empty()) return;
    const std::string temporary = state_file_ + ".new";
    std::FILE* f = std::fopen(temporary.c_str(), "w");
    bool ok = f != nullptr;
    for (const auto& [topic, payload] : announced_) {
        if (ok) ok = std::fprintf(f, "%s\n", topic.c_str()) >= 0;
    }
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (ok && std::rename(temporary.c_str(), state_file_.c_str()) == 0) return;
    const int error = errno;
    std::remove(temporary.c_str());
    log_line("cannot keep the Home Assistant records announced in " + state_file_ + ": " + std::strerror(error) +
             "; a sensor removed while the gateway is stopped keeps its record");
}

void HomeAssistantDiscovery::sensors(const std::vector<SensorSpec>& sensors) {
    if (!loaded_) load();
    std::map<std::string, std::string> wanted;
    for (const SensorSpec& s : sensors) {
        wanted.emplace(config_topic(prefix_, topics_.host, s.name), config_payload(topics_, s.name));
    }
    bool changed = false;
    for (auto it = announced_.begin(); it != announced_.end();) {
        if (wanted.count(it->first) != 0) {
            ++it;
            continue;
        }
        retain_(it->first, "");
        it = announced_.erase(it);
        changed = true;
    }
    for (const auto& [topic, payload] : wanted) {
        auto [it, fresh] = announced_.try_emplace(topic, payload);
        if (!fresh && it->second == payload) continue;
        it->second = payload;
        retain_(topic, payload);
        changed = changed || fresh;
    }
    if (changed) save();
}

}  // namespace nemlo::gateway
