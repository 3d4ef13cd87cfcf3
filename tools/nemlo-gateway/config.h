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

struct BrokerNode {
    std::string host;
    int port = 1883;
    bool operator==(const BrokerNode& o) const { return host == o.host && port == o.port; }
};

struct BrokerSpec {
    // The first of `nodes`.
    std::string host;
    int port = 1883;
    // Every broker the gateway may connect to, in the order it tries them
    // ([broker] hosts, or host and port).
    std::vector<BrokerNode> nodes;
    std::string topic_prefix = "nemlo";
    std::string client_id;  // empty: nemlo-gateway-HOST
    int keepalive_s = 30;
    unsigned max_values_per_s = 0;  // the catch-up rate; 0: none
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
    std::uint64_t max_bytes = 0;                 // 0: bounded by max_values alone
    std::uint64_t min_free_bytes = 32ull << 20;  // the disk's reserve; 0: none
};

// Home Assistant's MQTT discovery: a retained config record per sensor
// under PREFIX/sensor/HOST_NAME/config (home_assistant.h).
struct HomeAssistantSpec {
    bool discovery = false;
    std::string prefix = "homeassistant";
    bool operator==(const HomeAssistantSpec& o) const { return discovery == o.discovery && prefix == o.prefix; }
};

struct Config {
    BrokerSpec broker;
    QueueSpec queue;
    HomeAssistantSpec home_assistant;
    std::vector<SensorSpec> sensors;
    // Accepted but worth saying (a password sent in clear, ...).
    std::vector<std::string> warnings;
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

// What is wrong with `level` as one level of a topic name, or nothing:
// it must be well-formed UTF-8 of 1 to 65535 bytes without '/', '+', '#',
// control characters (C0, DEL, C1) or noncharacters (U+FDD0-U+FDEF,
// U+xxFFFE, U+xxFFFF).
std::optional<std::string> topic_level_problem(const std::string& level);
bool valid_topic_level(const std::string& level);

// The longest topic the gateway publishes under PREFIX/HOST/NAME must fit
// MQTT's 65535 bytes; checked once the host's level is known (the
// --host-name option or the host name), for every sensor.
std::optional<std::string> topics_problem(const Config& config, const std::string& host);

// A file named by the configuration, read at start and on SIGHUP: it must
// be a regular file of at most `limit` bytes. It is opened without blocking,
// so a FIFO or a device is refused instead of waited on. Throws
// std::runtime_error with the reason.
std::string read_small_file(const std::string& path, std::size_t limit);

}  // namespace nemlo::gateway
