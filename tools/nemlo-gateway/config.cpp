#include "config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

namespace nemlo::gateway {

namespace {

constexpr std::size_t kMaxTopicBytes = 65535;
constexpr std::size_t kMaxConfigFile = 1 << 20;
constexpr std::size_t kMaxPasswordFile = 64 << 10;
constexpr std::size_t kMaxTlsFile = 1 << 20;

}  // namespace

std::string ConfigError::text() const { return file + ":" + std::to_string(line) + ": " + reason; }

std::optional<std::string> topic_level_problem(const std::string& level) {
    if (level.empty()) return "is empty";
    if (level.size() > kMaxTopicBytes) return "is longer than MQTT's 65535 bytes";
    const auto* bytes = reinterpret_cast<const unsigned char*>(level.data());
    for (std::size_t i = 0; i < level.size();) {
        const unsigned char c = bytes[i];
        std::uint32_t point = 0;
        std::size_t length = 0;
        if (c < 0x80) {
            point = c;
            length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            point = c & 0x1Fu;
            length = 2;
        } else if ((c & 0xF0) == 0xE0) {
            point = c & 0x0Fu;
            length = 3;
        } else if ((c & 0xF8) == 0xF0) {
            point = c & 0x07u;
            length = 4;
        } else {
            return "is not UTF-8 (byte " + std::to_string(i) + ")";
        }
        if (i + length > level.size()) return "is not UTF-8 (cut short at the end)";
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return "is not UTF-8 (byte " + std::to_string(i + k) + ")";
            point = (point << 6) | (bytes[i + k] & 0x3Fu);
        }
        static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return "is not UTF-8 (byte " + std::to_string(i) + ")";
        }
        char hex[16];
        std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(point));
        if (point == '/' || point == '+' || point == '#') {
            return std::string("holds '") + static_cast<char>(point) + "' (one topic level has none)";
        }
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return std::string("holds the control character ") + hex;
        if ((point >= 0xFDD0 && point <= 0xFDEF) || (point & 0xFFFEu) == 0xFFFEu) {
            return std::string("holds the noncharacter ") + hex;
        }
        i += length;
    }
    return std::nullopt;
}

bool valid_topic_level(const std::string& level) { return !topic_level_problem(level); }

std::optional<std::string> topics_problem(const Config& config, const std::string& host) {
    if (auto problem = topic_level_problem(host)) return "the host's level '" + host + "' " + *problem;
    // PREFIX/HOST/NAME/status is the longest topic of a sensor.
    const std::size_t base = config.broker.topic_prefix.size() + 1 + host.size() + 1;
    for (const SensorSpec& s : config.sensors) {
        if (base + s.name.size() + std::strlen("/status") > kMaxTopicBytes) {
            return "the topics of sensor " + s.name.substr(0, 64) + (s.name.size() > 64 ? "..." : "") +
                   " would be longer than MQTT's 65535 bytes";
        }
    }
    if (base + std::strlen("status") > kMaxTopicBytes) return "the status topic would be longer than 65535 bytes";
    return std::nullopt;
}

std::string read_small_file(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        throw std::runtime_error("it is larger than " + std::to_string(limit) + " bytes");
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::strerror(errno));
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > limit) throw std::runtime_error("it is larger than " + std::to_string(limit) + " bytes");
    }
    return text;
}

namespace {

struct Refused {
    int line;
    std::string reason;
};

// What a log line may show of a name: control characters as \xNN.
std::string json_free(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string resolved(const std::string& port) {
    std::error_code ignored;
    const std::filesystem::path p = std::filesystem::weakly_canonical(port, ignored);
    return p.empty() ? std::filesystem::path(port).lexically_normal().string() : p.string();
}

int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Reads the keys of one table, refusing any it does not know.
class TableReader {
public:
    TableReader(const toml::table& table, std::string where, std::set<std::string> known)
        : table_(table), where_(std::move(where)) {
        for (auto&& [key, node] : table) {
            if (known.count(std::string(key.str())) == 0) {
                throw Refused{static_cast<int>(key.source().begin.line),
                              "unknown key '" + std::string(key.str()) + "' in " + where_};
            }
        }
    }

    int line() const { return line_of(table_); }
    int line(const char* key) const {
        const toml::node* node = table_.get(key);
        return node ? line_of(*node) : line();
    }
    bool has(const char* key) const { return table_.contains(key); }

    std::optional<std::string> string(const char* key) const {
        const toml::node* node = table_.get(key);
        if (!node) return std::nullopt;
        if (!node->is_string()) throw Refused{line_of(*node), where_ + "." + key + " must be a string"};
        return node->value<std::string>();
    }
    std::optional<std::int64_t> integer(const char* key, std::int64_t low, std::int64_t high) const {
        const toml::node* node = table_.get(key);
        if (!node) return std::nullopt;
        if (!node->is_integer()) throw Refused{line_of(*node), where_ + "." + key + " must be an integer"};
        const std::int64_t v = *node->value<std::int64_t>();
        if (v < low || v > high) {
            throw Refused{line_of(*node), where_ + "." + key + " = " + std::to_string(v) + " is outside " +
                                              std::to_string(low) + "-" + std::to_string(high)};
        }
        return v;
    }
    std::optional<bool> boolean(const char* key) const {
        const toml::node* node = table_.get(key);
        if (!node) return std::nullopt;
        if (!node->is_boolean()) throw Refused{line_of(*node), where_ + "." + key + " must be true or false"};
        return node->value<bool>();
    }
    std::string required_string(const char* key) const {
        auto v = string(key);
        if (!v) throw Refused{line(), where_ + " has no " + key};
        if (v->empty()) throw Refused{line(key), where_ + "." + key + " is empty"};
        return *v;
    }

private:
    const toml::table& table_;
    std::string where_;
};

std::string read_password(const std::string& path, int line) {
    std::string password;
    try {
        password = read_small_file(path, kMaxPasswordFile);
    } catch (const std::runtime_error& e) {
        throw Refused{line, "cannot read password_file " + path + ": " + e.what()};
    }
    // The first line; its newline is not part of the password.
    password = password.substr(0, password.find('\n'));
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "not a usable PEM file";
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "not a usable PEM file";
}

// Loads the TLS files as the client will at connect time, so a bad one is
// refused at start rather than on every reconnect.
void check_tls(const BrokerSpec& broker, const TableReader& reader) {
    if (broker.tls_ca.empty() && broker.tls_cert.empty() && broker.tls_key.empty()) return;
    if (broker.tls_ca.empty()) throw Refused{reader.line(), "broker: tls_cert and tls_key need tls_ca"};
    if (broker.tls_cert.empty() != broker.tls_key.empty()) {
        throw Refused{reader.line(broker.tls_cert.empty() ? "tls_key" : "tls_cert"),
                      "broker: tls_cert and tls_key go together"};
    }
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) throw Refused{reader.line(), "broker: TLS is not available: " + openssl_reason()};
    // A FIFO or a device would block or never end: only a regular file
    // of bounded size is handed to OpenSSL.
    auto readable = [&](const std::string& path, const char* key) {
        try {
            read_small_file(path, kMaxTlsFile);
        } catch (const std::runtime_error& e) {
            throw Refused{reader.line(key), std::string("cannot read ") + key + " " + path + ": " + e.what()};
        }
    };
    readable(broker.tls_ca, "tls_ca");
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx.get(), broker.tls_ca.c_str(), nullptr) != 1) {
        throw Refused{reader.line("tls_ca"), "tls_ca " + broker.tls_ca + " does not load: " + openssl_reason()};
    }
    if (broker.tls_cert.empty()) return;
    readable(broker.tls_cert, "tls_cert");
    readable(broker.tls_key, "tls_key");
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), broker.tls_cert.c_str()) != 1) {
        throw Refused{reader.line("tls_cert"), "tls_cert " + broker.tls_cert + " does not load: " + openssl_reason()};
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), broker.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw Refused{reader.line("tls_key"), "tls_key " + broker.tls_key + " does not load: " + openssl_reason()};
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        throw Refused{reader.line("tls_key"),
                      "tls_key " + broker.tls_key + " does not match tls_cert: " + openssl_reason()};
    }
}

BrokerSpec read_broker(const toml::table& root) {
    const toml::node* node = root.get("broker");
    if (!node) throw Refused{1, "no [broker] table"};
    if (!node->is_table()) throw Refused{line_of(*node), "broker must be a table"};
    const TableReader r(*node->as_table(), "broker",
                        {"host", "hosts", "port", "topic_prefix", "client_id", "keepalive_s", "max_values_per_s",
                         "username", "password_file", "tls_ca", "tls_cert", "tls_key"});
    BrokerSpec b;
    b.port = static_cast<int>(r.integer("port", 1, 65535).value_or(b.port));
    const auto check_host = [&](const std::string& host, const char* key) {
        if (host.empty()) throw Refused{r.line(key), std::string("broker.") + key + " names an empty host"};
        if (host.size() > 253) {
            throw Refused{r.line(key), std::string("broker.") + key + " is longer than a host name can be"};
        }
        for (const char c : host) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x21 || u >= 0x7F) {
                throw Refused{r.line(key), std::string("broker.") + key +
                                               " must be a host name or an address (it holds a space, a "
                                               "control character or a byte past ASCII)"};
            }
        }
    };
    if (r.has("hosts")) {
        if (r.has("host")) throw Refused{r.line("hosts"), "broker: host and hosts do not go together"};
        const toml::array* list = node->as_table()->get("hosts")->as_array();
        if (!list || list->empty()) {
            throw Refused{r.line("hosts"), "broker.hosts must be a list of \"HOST:PORT\" strings, not empty"};
        }
        for (const toml::node& entry : *list) {
            const std::optional<std::string> text = entry.value<std::string>();
            if (!entry.is_string() || !text) {
                throw Refused{line_of(entry), "broker.hosts must be a list of \"HOST:PORT\" strings"};
            }
            // HOST, HOST:PORT, [IPv6] or [IPv6]:PORT; the port defaults to
            // broker.port.
            BrokerNode n{*text, b.port};
            std::string rest;
            if (!text->empty() && (*text)[0] == '[') {
                const std::size_t close = text->find(']');
                if (close == std::string::npos)
                    throw Refused{r.line("hosts"), "broker.hosts: " + *text + " lacks its ]"};
                n.host = text->substr(1, close - 1);
                rest = text->substr(close + 1);
            } else if (const std::size_t colon = text->rfind(':');
                       colon != std::string::npos && text->find(':') == colon) {
                n.host = text->substr(0, colon);
                rest = text->substr(colon);
            }
            if (!rest.empty()) {
                char* end = nullptr;
                const long port = rest[0] == ':' ? std::strtol(rest.c_str() + 1, &end, 10) : -1;
                if (rest.size() < 2 || !end || *end != '\0' || port < 1 || port > 65535) {
                    throw Refused{r.line("hosts"), "broker.hosts: " + *text + " has no port of 1-65535 after its host"};
                }
                n.port = static_cast<int>(port);
            }
            check_host(n.host, "hosts");
            // Twice in the list, a node would take two turns of the rotation.
            if (std::find(b.nodes.begin(), b.nodes.end(), n) != b.nodes.end()) {
                throw Refused{line_of(entry), "broker.hosts names " + *text + " twice"};
            }
            b.nodes.push_back(n);
        }
    } else {
        b.nodes.push_back({r.required_string("host"), b.port});
        check_host(b.nodes[0].host, "host");
    }
    b.host = b.nodes[0].host;
    b.port = b.nodes[0].port;
    if (auto prefix = r.string("topic_prefix")) {
        if (auto problem = topic_level_problem(*prefix)) {
            throw Refused{r.line("topic_prefix"), "broker.topic_prefix " + *problem + " (it must be one topic level)"};
        }
        if ((*prefix)[0] == '$') {
            throw Refused{r.line("topic_prefix"),
                          "broker.topic_prefix begins with '$' (brokers keep such topics for themselves)"};
        }
        b.topic_prefix = *prefix;
    }
    b.client_id = r.string("client_id").value_or("");
    b.keepalive_s = static_cast<int>(r.integer("keepalive_s", 5, 65535).value_or(b.keepalive_s));
    b.max_values_per_s = static_cast<unsigned>(r.integer("max_values_per_s", 0, 10000000).value_or(0));
    b.username = r.string("username").value_or("");
    b.password_file = r.string("password_file").value_or("");
    if (!b.password_file.empty()) {
        if (b.username.empty()) throw Refused{r.line("password_file"), "broker.password_file needs broker.username"};
        b.password = read_password(b.password_file, r.line("password_file"));
    }
    b.tls_ca = r.string("tls_ca").value_or("");
    b.tls_cert = r.string("tls_cert").value_or("");
    b.tls_key = r.string("tls_key").value_or("");
    check_tls(b, r);
    return b;
}

QueueSpec read_queue(const toml::table& root) {
    QueueSpec q;
    const toml::node* node = root.get("queue");
    if (!node) return q;
    if (!node->is_table()) throw Refused{line_of(*node), "queue must be a table"};
    const TableReader r(*node->as_table(), "queue", {"path", "max_values", "max_bytes", "min_free_bytes"});
    if (r.has("path")) q.path = r.required_string("path");
    q.max_values = static_cast<std::uint64_t>(r.integer("max_values", 1, INT64_MAX).value_or(1000000));
    q.max_bytes = static_cast<std::uint64_t>(r.integer("max_bytes", 0, INT64_MAX).value_or(0));
    q.min_free_bytes = static_cast<std::uint64_t>(
        r.integer("min_free_bytes", 0, INT64_MAX).value_or(static_cast<std::int64_t>(q.min_free_bytes)));
    return q;
}

HomeAssistantSpec read_home_assistant(const toml::table& root) {
    HomeAssistantSpec h;
    const toml::node* node = root.get("homeassistant");
    if (!node) return h;
    if (!node->is_table()) throw Refused{line_of(*node), "homeassistant must be a table"};
    const TableReader r(*node->as_table(), "homeassistant", {"discovery", "prefix"});
    h.discovery = r.boolean("discovery").value_or(false);
    if (auto prefix = r.string("prefix")) {
        if (auto problem = topic_level_problem(*prefix)) {
            throw Refused{r.line("prefix"), "homeassistant.prefix " + *problem + " (it must be one topic level)"};
        }
        h.prefix = *prefix;
    }
    return h;
}

SensorSpec read_sensor(const toml::table& table, std::size_t index) {
    const std::string where = "[[sensor]] #" + std::to_string(index + 1);
    const TableReader r(table, where, {"name", "port", "usb", "baud", "address", "measure_every_ms", "stream"});
    SensorSpec s;
    s.line = r.line();
    s.name = r.required_string("name");
    if (auto problem = topic_level_problem(s.name)) {
        const std::string shown = s.name.size() > 64 ? s.name.substr(0, 64) + "..." : s.name;
        throw Refused{r.line("name"),
                      "sensor name '" + json_free(shown) + "' " + *problem + " (it must be one topic level)"};
    }
    const std::string named = "sensor " + s.name;
    if (r.has("port") == r.has("usb")) throw Refused{r.line(), named + " needs either port or usb"};
    if (r.has("port")) s.port = r.required_string("port");
    if (r.has("usb")) s.usb = r.required_string("usb");
    s.baud = static_cast<std::uint32_t>(r.integer("baud", 1, 4000000).value_or(s.baud));
    s.address = static_cast<int>(r.integer("address", 0, 255).value_or(s.address));
    s.stream = r.boolean("stream").value_or(false);
    const auto every = r.integer("measure_every_ms", 1, 86400000);
    if (s.stream && every) throw Refused{r.line("measure_every_ms"), named + " has both stream and measure_every_ms"};
    if (!s.stream && !every) {
        throw Refused{r.line(), named + " needs measure_every_ms or stream = true"};
    }
    s.measure_every_ms = static_cast<int>(every.value_or(0));
    return s;
}

Config read_config(const toml::table& root) {
    for (auto&& [key, node] : root) {
        const std::string k(key.str());
        if (k != "broker" && k != "queue" && k != "homeassistant" && k != "sensor") {
            throw Refused{static_cast<int>(key.source().begin.line), "unknown key '" + k + "'"};
        }
    }
    Config c;
    c.broker = read_broker(root);
    if (!c.broker.password_file.empty() && c.broker.tls_ca.empty()) {
        c.warnings.push_back("broker.password_file is set without tls_ca: the password goes to " + c.broker.host +
                             " in clear text");
    }
    c.queue = read_queue(root);
    c.home_assistant = read_home_assistant(root);
    if (const toml::node* node = root.get("sensor")) {
        const toml::array* sensors = node->as_array();
        if (!sensors || !sensors->is_array_of_tables()) {
            throw Refused{line_of(*node), "sensor must be an array of tables ([[sensor]])"};
        }
        std::map<std::string, int> names;
        std::map<std::string, std::string> ports;
        for (std::size_t i = 0; i < sensors->size(); ++i) {
            SensorSpec s = read_sensor(*sensors->get(i)->as_table(), i);
            if (auto [it, fresh] = names.emplace(s.name, s.line); !fresh) {
                throw Refused{s.line, "two sensors are named " + s.name + " (the other at line " +
                                          std::to_string(it->second) + ")"};
            }
            // One device, however its path is written (/dev/x, /dev/./x, a link).
            const std::string port = s.port.empty() ? "usb:" + s.usb : resolved(s.port);
            if (auto [it, fresh] = ports.emplace(port, s.name); !fresh) {
                throw Refused{s.line, "sensors " + it->second + " and " + s.name + " are both on " +
                                          (s.port.empty() ? "usb " + s.usb : "port " + s.port)};
            }
            c.sensors.push_back(std::move(s));
        }
    }
    return c;
}

}  // namespace

ConfigResult parse_config(const std::string& text, const std::string& file) {
    try {
        const toml::table root = toml::parse(text, file);
        return read_config(root);
    } catch (const toml::parse_error& e) {
        return ConfigError{file, static_cast<int>(e.source().begin.line), std::string(e.description())};
    } catch (const Refused& r) {
        return ConfigError{file, r.line, r.reason};
    }
}

ConfigResult load_config(const std::string& file) {
    std::string text;
    try {
        text = read_small_file(file, kMaxConfigFile);
    } catch (const std::runtime_error& e) {
        return ConfigError{file, 0, std::string("cannot read the file: ") + e.what()};
    }
    return parse_config(text, file);
}

}  // namespace nemlo::gateway
