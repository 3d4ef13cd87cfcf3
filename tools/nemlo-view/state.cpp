#include "state.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "json_text.h"

namespace nemlo::view {

namespace {

using common::json_string;

// ---- a small JSON reader ----------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }
    bool at_end() {
        space();
        return pos_ == text_.size();
    }
    bool take(char c) {
        space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char peek() {
        space();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    static void utf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    bool hex4(std::uint32_t& value) {
        if (pos_ + 4 > text_.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= text_.size()) return std::nullopt;
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t c1 = 0;
                    if (!hex4(c1)) return std::nullopt;
                    if (c1 >= 0xD800 && c1 < 0xDC00 && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
                        text_[pos_ + 1] == 'u') {
                        pos_ += 2;
                        std::uint32_t c2 = 0;
                        if (!hex4(c2) || c2 < 0xDC00 || c2 >= 0xE000) return std::nullopt;
                        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                    } else if (c1 >= 0xD800 && c1 < 0xE000) {
                        c1 = 0xFFFD;
                    }
                    utf8(out, c1);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> number() {
        space();
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        const std::size_t digits = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        if (pos_ == digits) return std::nullopt;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            const std::size_t fraction = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            if (pos_ == fraction) return std::nullopt;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            const std::size_t exponent = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
            if (pos_ == exponent) return std::nullopt;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    bool word(std::string_view w) {
        space();
        if (text_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    // Any value, nested ones to a bounded depth.
    std::optional<JsonMember> value(int depth) {
        if (depth > 16) return std::nullopt;
        const char c = peek();
        if (c == '"') {
            auto s = string();
            if (!s) return std::nullopt;
            return JsonMember{JsonMember::Kind::kString, std::move(*s)};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = number();
            if (!n) return std::nullopt;
            return JsonMember{JsonMember::Kind::kNumber, std::move(*n)};
        }
        if (word("true")) return JsonMember{JsonMember::Kind::kBool, "true"};
        if (word("false")) return JsonMember{JsonMember::Kind::kBool, "false"};
        if (word("null")) return JsonMember{JsonMember::Kind::kNull, ""};
        if (take('[')) {
            if (take(']')) return JsonMember{JsonMember::Kind::kOther, ""};
            do {
                if (!value(depth + 1)) return std::nullopt;
            } while (take(','));
            if (!take(']')) return std::nullopt;
            return JsonMember{JsonMember::Kind::kOther, ""};
        }
        if (take('{')) {
            if (take('}')) return JsonMember{JsonMember::Kind::kOther, ""};
            do {
                if (!string() || !take(':') || !value(depth + 1)) return std::nullopt;
            } while (take(','));
            if (!take('}')) return std::nullopt;
            return JsonMember{JsonMember::Kind::kOther, ""};
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<std::int64_t> integer(const std::map<std::string, JsonMember>& o, const std::string& key) {
    const auto it = o.find(key);
    if (it == o.end() || it->second.kind != JsonMember::Kind::kNumber) return std::nullopt;
    std::int64_t v = 0;
    const std::string& t = it->second.text;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

std::string text(const std::map<std::string, JsonMember>& o, const std::string& key) {
    const auto it = o.find(key);
    if (it == o.end() || it->second.kind != JsonMember::Kind::kString) return {};
    return it->second.text;
}

std::vector<std::string_view> levels(std::string_view topic) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = topic.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(topic.substr(start));
            return out;
        }
        out.push_back(topic.substr(start, slash - start));
        start = slash + 1;
    }
}

std::string host_json(const Host& h) {
    return "{\"host\":" + json_string(h.name) + ",\"online\":" + (h.online ? "true" : "false") +
           ",\"known\":" + (h.known ? "true" : "false") + "}";
}

}  // namespace

std::optional<std::map<std::string, JsonMember>> parse_object(std::string_view text) {
    Reader r(text);
    std::map<std::string, JsonMember> out;
    if (!r.take('{')) return std::nullopt;
    if (!r.take('}')) {
        do {
            auto key = r.string();
            if (!key || !r.take(':')) return std::nullopt;
            auto v = r.value(0);
            if (!v) return std::nullopt;
            out[*key] = std::move(*v);
        } while (r.take(','));
        if (!r.take('}')) return std::nullopt;
    }
    if (!r.at_end()) return std::nullopt;
    return out;
}

std::optional<std::int64_t> parse_time_ms(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':') {
        return std::nullopt;
    }
    auto field = [&](std::size_t at, std::size_t n, int& out) {
        const auto [end, ec] = std::from_chars(t.data() + at, t.data() + at + n, out);
        return ec == std::errc() && end == t.data() + at + n;
    };
    std::tm tm{};
    int year = 0, month = 0;
    if (!field(0, 4, year) || !field(5, 2, month) || !field(8, 2, tm.tm_mday) || !field(11, 2, tm.tm_hour) ||
        !field(14, 2, tm.tm_min) || !field(17, 2, tm.tm_sec)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60) {
        return std::nullopt;
    }
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    std::int64_t ms = 0;
    const std::string_view rest = t.substr(19, t.size() - 20);
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
        int scale = 100;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
            ms += (rest[i] - '0') * scale;
            scale /= 10;
        }
    }
    const std::time_t seconds = ::timegm(&tm);
    return static_cast<std::int64_t>(seconds) * 1000 + ms;
}

std::string label_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

State::State(StateOptions options) : options_(std::move(options)) {}

Event State::emit(std::string type, std::string data) {
    Event e{next_id_++, std::move(type), std::move(data)};
    backlog_.push_back(e);
    while (backlog_.size() > options_.backlog) backlog_.pop_front();
    return e;
}

Host* State::host(const std::string& name) {
    auto it = hosts_.find(name);
    if (it != hosts_.end()) return &it->second;
    if (sensor_count_ + hosts_.size() >= options_.max_sensors) return nullptr;
    Host& h = hosts_[name];
    h.name = name;
    return &h;
}

Sensor* State::sensor(const std::string& host_name, const std::string& name) {
    Host* h = host(host_name);
    if (h == nullptr) return nullptr;
    auto it = h->sensors.find(name);
    if (it != h->sensors.end()) return &it->second;
    if (sensor_count_ + hosts_.size() >= options_.max_sensors) return nullptr;
    Sensor& s = h->sensors[name];
    s.host = host_name;
    s.name = name;
    ++sensor_count_;
    return &s;
}

std::vector<Event> State::apply(std::string_view topic, std::string_view payload, std::int64_t now_ms) {
    ++messages_;
    const std::string& prefix = options_.topic_prefix;
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix || topic[prefix.size()] != '/') {
        return {};
    }
    const std::vector<std::string_view> parts = levels(topic.substr(prefix.size() + 1));
    if (payload.size() > options_.max_payload || parts[0].empty()) {
        ++refused_;
        return {};
    }
    if (parts.size() == 2 && parts[1] == "status") {
        if (payload != "online" && payload != "offline") return {};
        Host* h = host(std::string(parts[0]));
        if (h == nullptr) {
            ++refused_;
            return {};
        }
        const bool online = payload == "online";
        if (h->known && h->online == online) return {};
        h->known = true;
        h->online = online;
        return {emit("host", host_json(*h))};
    }
    if (parts.size() != 3 || parts[1].empty()) return {};
    Sensor* s = sensor(std::string(parts[0]), std::string(parts[1]));
    if (s == nullptr) {
        ++refused_;
        return {};
    }
    if (parts[2] == "value") return value(*s, payload, now_ms);
    if (parts[2] == "status") return status(*s, payload);
    if (parts[2] == "info") return info(*s, payload);
    return {};
}

std::vector<Event> State::value(Sensor& s, std::string_view payload, std::int64_t now_ms) {
    const auto o = parse_object(payload);
    if (!o) {
        ++refused_;
        return {};
    }
    const auto v = integer(*o, "value");
    const auto seq = integer(*o, "seq");
    if (!v || *v < 0 || *v > 0xFFFFFFFF || !seq) {
        ++refused_;
        return {};
    }
    const std::int64_t epoch = integer(*o, "epoch").value_or(0);
    std::vector<Event> out;
    bool gap = false;
    if (s.has_value && epoch == s.epoch) {
        if (*seq <= s.seq) {
            // Again after a reconnect (QoS 1), or from a second broker.
            ++s.duplicates;
            return {};
        }
        if (*seq > s.seq + 1) {
            s.missing += static_cast<std::uint64_t>(*seq - s.seq - 1);
            ++s.gaps;
            s.recent_gaps.push_back({epoch, s.seq + 1, *seq - 1});
            while (s.recent_gaps.size() > options_.max_gaps) s.recent_gaps.pop_front();
            gap = true;
        }
    } else if (s.has_value) {
        ++s.epochs;
        gap = true;  // told as a sensor event, so the page shows the new epoch
    }
    const std::string time = text(*o, "time");
    const std::int64_t t = parse_time_ms(time).value_or(now_ms);
    s.has_value = true;
    s.value = static_cast<std::uint32_t>(*v);
    s.time = time;
    s.epoch = epoch;
    s.seq = *seq;
    ++s.values;
    s.points.push_back({t, s.value});
    while (s.points.size() > options_.max_points) s.points.pop_front();
    const std::int64_t newest = s.points.back().t_ms;
    while (!s.points.empty() && s.points.front().t_ms < newest - options_.window_ms) s.points.pop_front();
    if (gap) out.push_back(emit("sensor", sensor_json(s, false)));
    out.push_back(emit("value", "{\"host\":" + json_string(s.host) + ",\"sensor\":" + json_string(s.name) +
                                    ",\"t\":" + std::to_string(t) + ",\"value\":" + std::to_string(s.value) +
                                    ",\"seq\":" + std::to_string(s.seq) + ",\"epoch\":" + std::to_string(s.epoch) +
                                    "}"));
    return out;
}

std::vector<Event> State::status(Sensor& s, std::string_view payload) {
    const auto o = parse_object(payload);
    if (!o) {
        ++refused_;
        return {};
    }
    const std::string state = text(*o, "state");
    if (state.empty()) {
        ++refused_;
        return {};
    }
    if (state == "dropped") {
        s.dropped = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer(*o, "dropped").value_or(0)));
    } else {
        s.state = state == "reopened" ? "online" : state;
    }
    s.reason = text(*o, "reason");
    s.state_time = text(*o, "time");
    return {emit("sensor", sensor_json(s, false))};
}

std::vector<Event> State::info(Sensor& s, std::string_view payload) {
    if (!parse_object(payload)) {
        ++refused_;
        return {};
    }
    std::string next(payload);
    if (next == s.info) return {};
    s.info = std::move(next);
    // A sensor opened again is back.
    if (s.state == "silent" || s.state == "port gone" || s.state == "worker lost") s.state = "online";
    return {emit("sensor", sensor_json(s, false))};
}

std::optional<std::vector<Event>> State::since(std::uint64_t id) const {
    if (id >= next_id_) return std::nullopt;
    if (id + 1 == next_id_) return std::vector<Event>{};
    if (backlog_.empty() || backlog_.front().id > id + 1) return std::nullopt;
    std::vector<Event> out;
    for (const Event& e : backlog_) {
        if (e.id > id) out.push_back(e);
    }
    return out;
}

std::string State::sensor_json(const Sensor& s, bool with_points) {
    std::string out = "{\"host\":" + json_string(s.host) + ",\"sensor\":" + json_string(s.name) +
                      ",\"state\":" + json_string(s.state) + ",\"reason\":" + json_string(s.reason) +
                      ",\"state_time\":" + json_string(s.state_time) + ",\"dropped\":" + std::to_string(s.dropped) +
                      ",\"values\":" + std::to_string(s.values) + ",\"missing\":" + std::to_string(s.missing) +
                      ",\"gaps\":" + std::to_string(s.gaps) + ",\"duplicates\":" + std::to_string(s.duplicates) +
                      ",\"epochs\":" + std::to_string(s.epochs) + ",\"epoch\":" + std::to_string(s.epoch) +
                      ",\"seq\":" + std::to_string(s.seq);
    if (s.has_value) {
        out += ",\"value\":" + std::to_string(s.value) + ",\"time\":" + json_string(s.time);
    } else {
        out += ",\"value\":null,\"time\":null";
    }
    out += ",\"recent_gaps\":[";
    for (std::size_t i = 0; i < s.recent_gaps.size(); ++i) {
        const Gap& g = s.recent_gaps[i];
        if (i > 0) out += ',';
        out += "{\"epoch\":" + std::to_string(g.epoch) + ",\"first\":" + std::to_string(g.first) +
               ",\"last\":" + std::to_string(g.last) + "}";
    }
    out += "],\"info\":" + (s.info.empty() ? std::string("null") : s.info);
    if (with_points) {
        out += ",\"points\":[";
        bool first = true;
        for (const Point& p : s.points) {
            if (!first) out += ',';
            first = false;
            out += '[' + std::to_string(p.t_ms) + ',' + std::to_string(p.value) + ']';
        }
        out += ']';
    }
    return out + "}";
}

std::vector<Event> State::broker(const std::string& name, bool connected) {
    auto it = brokers_.find(name);
    if (it != brokers_.end() && it->second == connected) return {};
    brokers_[name] = connected;
    return {emit("broker", broker_json(name, connected))};
}

std::string State::broker_json(const std::string& name, bool connected) {
    return "{\"broker\":" + json_string(name) + ",\"connected\":" + (connected ? "true" : "false") + "}";
}

std::string State::snapshot_json() const {
    std::string out = "{\"last_id\":" + std::to_string(last_id()) +
                      ",\"window_ms\":" + std::to_string(options_.window_ms) +
                      ",\"max_points\":" + std::to_string(options_.max_points) + ",\"brokers\":[";
    bool first_broker = true;
    for (const auto& [name, connected] : brokers_) {
        if (!first_broker) out += ',';
        first_broker = false;
        out += broker_json(name, connected);
    }
    out += "],\"hosts\":[";
    bool first_host = true;
    for (const auto& [name, h] : hosts_) {
        if (!first_host) out += ',';
        first_host = false;
        out += "{\"host\":" + json_string(name) + ",\"online\":" + (h.online ? "true" : "false") +
               ",\"known\":" + (h.known ? "true" : "false") + ",\"sensors\":[";
        bool first = true;
        for (const auto& [sensor_name, s] : h.sensors) {
            if (!first) out += ',';
            first = false;
            out += sensor_json(s, true);
        }
        out += "]}";
    }
    return out + "]}";
}

std::string State::metrics_text(const std::string& extra) const {
    struct Family {
        const char* name;
        const char* type;
        const char* help;
    };
    std::string out;
    auto family = [&](const Family& f) {
        out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
    };
    auto labels = [](const Sensor& s) {
        return "{host=\"" + label_value(s.host) + "\",sensor=\"" + label_value(s.name) + "\"}";
    };
    auto each = [&](const Family& f, auto number) {
        family(f);
        for (const auto& [host_name, h] : hosts_) {
            for (const auto& [name, s] : h.sensors) {
                const std::optional<std::string> v = number(s);
                if (v) out += f.name + labels(s) + " " + *v + "\n";
            }
        }
    };
    each({"nemlo_view_sensor_value", "gauge", "The sensor's last value."},
         [](const Sensor& s) -> std::optional<std::string> {
             if (!s.has_value) return std::nullopt;
             return std::to_string(s.value);
         });
    each({"nemlo_view_sensor_value_timestamp_seconds", "gauge", "The gateway's time of the sensor's last value."},
         [](const Sensor& s) -> std::optional<std::string> {
             const auto t = parse_time_ms(s.time);
             if (!s.has_value || !t) return std::nullopt;
             char text[32];
             std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(*t / 1000),
                           static_cast<long long>(*t % 1000));
             return std::string(text);
         });
    each({"nemlo_view_sensor_values_total", "counter", "Values received (duplicates aside)."},
         [](const Sensor& s) -> std::optional<std::string> { return std::to_string(s.values); });
    each({"nemlo_view_sensor_missing_total", "counter", "Values never received: seq numbers skipped in an epoch."},
         [](const Sensor& s) -> std::optional<std::string> { return std::to_string(s.missing); });
    each({"nemlo_view_sensor_gaps_total", "counter", "Runs of skipped seq numbers."},
         [](const Sensor& s) -> std::optional<std::string> { return std::to_string(s.gaps); });
    each({"nemlo_view_sensor_duplicates_total", "counter", "Values received again."},
         [](const Sensor& s) -> std::optional<std::string> { return std::to_string(s.duplicates); });
    each({"nemlo_view_sensor_dropped", "gauge", "Values the gateway reports dropped since it started."},
         [](const Sensor& s) -> std::optional<std::string> { return std::to_string(s.dropped); });
    each({"nemlo_view_sensor_up", "gauge", "1 while the sensor answers and its host is online."},
         [this](const Sensor& s) -> std::optional<std::string> {
             const Host& h = hosts_.at(s.host);
             return (h.online || !h.known) && s.state == "online" ? "1" : "0";
         });
    family({"nemlo_view_host_online", "gauge", "1 while the host's gateway is connected to its broker."});
    for (const auto& [name, h] : hosts_) {
        if (!h.known) continue;
        out += "nemlo_view_host_online{host=\"" + label_value(name) + "\"} " + (h.online ? "1" : "0") + "\n";
    }
    family({"nemlo_view_broker_connected", "gauge", "1 while nemlo-view is connected to the broker."});
    for (const auto& [name, connected] : brokers_) {
        out += "nemlo_view_broker_connected{broker=\"" + label_value(name) + "\"} " + (connected ? "1" : "0") + "\n";
    }
    family({"nemlo_view_messages_total", "counter", "Messages received from the brokers."});
    out += "nemlo_view_messages_total " + std::to_string(messages_) + "\n";
    family({"nemlo_view_messages_refused_total", "counter",
            "Messages not understood, too large, or beyond the number of sensors tracked."});
    out += "nemlo_view_messages_refused_total " + std::to_string(refused_) + "\n";
    return out + extra;
}

}  // namespace nemlo::view
