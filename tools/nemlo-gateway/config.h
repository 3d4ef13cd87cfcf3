// The gateway's configuration: one TOML file, read and checked before
// anything is opened. Every refusal names the file, the line and the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nemlo::gateway {

struct SensorSpec {
    std::string name;
    std::string port;  // a serial port, or empty
    std::string usb;   // an FTDI bridge's description, or empty
    std::uint32_t baud = 9600;
    int address = 1;
    int measure_every_ms = 0;  // 0: streams
    bool stream = false;
    int line = 0;  // where the [[sensor]] table starts

    bool operator==(const SensorSpec& other) const {
        return name == other.name && port == other.port && usb == other.usb && baud == other.baud &&
               address == other.address && measure_every_ms == other.measure_every_ms && stream == other.stream;
    }
};

struct BrokerSpec {
    std::string host;
    int port = 1883;
    std::string topic_prefix = "nemlo";
    std::string client_id;  // empty: nemlo-gateway-HOST
    int keepalive_s = 30;
    std::string username;
    std::string password_file;
    std::string password;  // read from password_file; never logged
    std::string tls_ca;
    std::string tls_cert;
    std::string tls_key;
};

struct QueueSpec {
    std::string path = "/var/lib/nemlo-gateway/queue.db";
    std::uint64_t max_values = 1000000;
};

struct Config {
    BrokerSpec broker;
    QueueSpec queue;
    std::vector<SensorSpec> sensors;
};

struct ConfigError {
    std::string file;
    int line = 0;
    std::string reason;
    // "FILE:LINE: REASON"
    std::string text() const;
};

using ConfigResult = std::variant<Config, ConfigError>;

// Parses and checks `text` as if read from `file`; reads the password file
// and loads the TLS files it names (relative paths are taken from the
// current directory).
ConfigResult parse_config(const std::string& text, const std::string& file);
// Reads `file` and parses it.
ConfigResult load_config(const std::string& file);

// A topic level: not empty, no '/', '+', '#' or control characters.
bool valid_topic_level(const std::string& level);

}  // namespace nemlo::gateway
