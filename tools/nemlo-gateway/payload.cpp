#include "payload.h"

#include "json_text.h"

#include <cstdio>

namespace nemlo::gateway {

std::string json_string(std::string_view text) { return common::json_string(text); }

std::string value_payload(const std::string& sensor, std::int64_t seq, const std::string& time, std::uint32_t value,
                          std::int64_t epoch) {
    std::string out = "{\"sensor\":" + json_string(sensor) + ",\"seq\":" + std::to_string(seq) +
                      ",\"time\":" + json_string(time) + ",\"value\":" + std::to_string(value);
    // Epoch 0 stands for no epoch: the key is left out rather than sent as 0.
    if (epoch != 0) out += ",\"epoch\":" + std::to_string(epoch);
    return out + "}";
}

std::string info_payload(const std::string& sensor, const std::string& where, int address, const HelloRecord& hello,
                         const std::string& time) {
    // Eight bytes as two hex digits each, plus the terminating NUL.
    char hex[17];
    // Words go low byte first: word0 = 0x1234 prints as 3412, while the decimal word0 field below
    // reads 4660.
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", hello.byte0, hello.byte1, hello.word0 & 0xFFu,
                  hello.word0 >> 8, hello.word1 & 0xFFu, hello.word1 >> 8, hello.word2 & 0xFFu, hello.word2 >> 8);
    return "{\"sensor\":" + json_string(sensor) + ",\"port\":" + json_string(where) +
           ",\"address\":" + std::to_string(address) + ",\"hello\":" + json_string(hex) +
           ",\"byte0\":" + std::to_string(hello.byte0) + ",\"byte1\":" + std::to_string(hello.byte1) +
           ",\"word0\":" + std::to_string(hello.word0) + ",\"word1\":" + std::to_string(hello.word1) +
           ",\"word2\":" + std::to_string(hello.word2) + ",\"time\":" + json_string(time) + "}";
}

std::string status_payload(const std::string& sensor, std::string_view state, std::string_view reason,
                           const std::string& time, std::uint64_t dropped) {
    std::string out = "{\"sensor\":" + json_string(sensor) + ",\"state\":" + json_string(state) +
                      ",\"reason\":" + json_string(reason) + ",\"time\":" + json_string(time);
    // A missing key means a count of zero.
    if (dropped > 0) out += ",\"dropped\":" + std::to_string(dropped);
    return out + "}";
}

std::string render_payload(const SensorEvent& e) {
    if (e.kind == SensorEvent::Kind::kInfo) return info_payload(e.sensor, e.where, e.address, e.hello, e.time);
    return status_payload(e.sensor, state_name(e.state), e.reason, e.time, e.dropped);
}

}  // namespace nemlo::gateway
