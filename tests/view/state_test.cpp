// nemlo-view's state: what each topic and payload does, the gaps in (epoch,
// seq), the bounds on memory, resumption, and the metrics text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prometheus_text.h"
#include "state.h"

namespace nemlo::view {
namespace {

std::string value_payload(std::int64_t seq, std::uint32_t value, std::int64_t epoch = 7,
                          const std::string& time = "2026-12-23T22:30:49.123456Z") {
    return "{\"sensor\":\"s\",\"seq\":" + std::to_string(seq) + ",\"time\":\"" + time +
           "\",\"value\":" + std::to_string(value) + ",\"epoch\":" + std::to_string(epoch) + "}";
}

const Sensor& only_sensor(const State& state, const std::string& host = "h1", const std::string& name = "s") {
    return state.hosts().at(host).sensors.at(name);
}

TEST(ViewState, TopicsAndPayloads) {
    struct Case {
        std::string topic;
        std::string payload;
        std::vector<std::string> events;  // their types
        std::uint64_t refused;
    };
    const std::vector<Case> cases = {
        {"nemlo/h1/status", "online", {"host"}, 0},
        {"nemlo/h1/status", "online", {}, 0},  // no change
        {"nemlo/h1/status", "offline", {"host"}, 0},
        {"nemlo/h1/status", "maybe", {}, 0},
        {"nemlo/h1/s/value", value_payload(1, 10), {"value"}, 0},
        {"nemlo/h1/s/value", "{\"seq\":2}", {}, 1},                // no value
        {"nemlo/h1/s/value", "{\"seq\":2,\"value\":-1}", {}, 1},   // not a reading
        {"nemlo/h1/s/value", "{\"seq\":2,\"value\":3} x", {}, 1},  // trailing bytes
        {"nemlo/h1/s/value", "not json", {}, 1},
        {"nemlo/h1/s/status", "{\"state\":\"silent\",\"reason\":\"r\",\"time\":\"t\"}", {"sensor"}, 0},
        {"nemlo/h1/s/status", "{\"reason\":\"r\"}", {}, 1},
        {"nemlo/h1/s/info", "{\"sensor\":\"s\",\"hello\":\"4e01\",\"port\":\"/dev/x\",\"address\":1}", {"sensor"}, 0},
        {"nemlo/h1/s/info", "{\"sensor\":\"s\",\"hello\":\"4e01\",\"port\":\"/dev/x\",\"address\":1}", {}, 0},
        {"other/h1/s/value", value_payload(3, 1), {}, 0},  // another prefix
        {"nemlo/h1/s/other", "{}", {}, 0},
        {"nemlo/h1/s/value/x", value_payload(3, 1), {}, 0},
        {"nemlo//s/value", value_payload(3, 1), {}, 1},
    };
    for (const Case& c : cases) {
        State state;
        // Each case after the ones before it.
        std::vector<Event> events;
        for (const Case& before : cases) {
            events = state.apply(before.topic, before.payload, 0);
            if (&before == &c) break;
        }
        std::vector<std::string> types;
        for (const Event& e : events) types.push_back(e.type);
        EXPECT_EQ(types, c.events) << c.topic << " " << c.payload;
    }
    State state;
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        state.apply(c.topic, c.payload, 0);
        refused += c.refused;
        EXPECT_EQ(state.refused(), refused) << c.topic << " " << c.payload;
    }
    EXPECT_EQ(state.messages(), cases.size());
}

TEST(ViewState, GapsDuplicatesAndEpochs) {
    State state;
    std::vector<std::int64_t> emitted;
    for (const std::int64_t seq : {1, 2, 5, 5, 3, 6, 10}) {
        for (const Event& e : state.apply("nemlo/h1/s/value", value_payload(seq, static_cast<std::uint32_t>(seq)), 0)) {
            if (e.type == "value") emitted.push_back(seq);
        }
    }
    const Sensor& s = only_sensor(state);
    EXPECT_EQ(emitted, (std::vector<std::int64_t>{1, 2, 5, 6, 10}));
    EXPECT_EQ(s.values, 5u);
    EXPECT_EQ(s.duplicates, 2u);  // 5 again, and 3 after 5
    EXPECT_EQ(s.missing, 5u);     // 3, 4 and 7-9
    EXPECT_EQ(s.gaps, 2u);
    ASSERT_EQ(s.recent_gaps.size(), 2u);
    EXPECT_EQ(s.recent_gaps[0].first, 3);
    EXPECT_EQ(s.recent_gaps[0].last, 4);
    EXPECT_EQ(s.recent_gaps[1].first, 7);
    EXPECT_EQ(s.recent_gaps[1].last, 9);
    EXPECT_EQ(s.value, 10u);

    // A new queue on the gateway: seq starts again, which is no gap.
    const std::vector<Event> events = state.apply("nemlo/h1/s/value", value_payload(1, 99, 8), 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, "sensor");
    EXPECT_EQ(events[1].type, "value");
    EXPECT_EQ(s.epochs, 1u);
    EXPECT_EQ(s.missing, 5u);
    EXPECT_EQ(s.seq, 1);
    EXPECT_EQ(s.epoch, 8);
    state.apply("nemlo/h1/s/value", value_payload(2, 98, 8), 0);
    EXPECT_EQ(s.duplicates, 2u);
    EXPECT_EQ(s.values, 7u);
}

TEST(ViewState, MemoryIsBoundedPerSensor) {
    StateOptions options;
    options.max_points = 16;
    options.max_gaps = 3;
    options.window_ms = 10000;
    options.backlog = 32;
    State state(options);
    // Every other seq, one second apart.
    for (int i = 1; i <= 200; ++i) {
        char time[40];
        std::snprintf(time, sizeof time, "2026-12-23T22:%02d:%02d.000Z", i / 60, i % 60);
        state.apply("nemlo/h1/s/value", value_payload(2 * i, static_cast<std::uint32_t>(i), 7, time), 0);
    }
    const Sensor& s = only_sensor(state);
    EXPECT_EQ(s.values, 200u);
    EXPECT_EQ(s.gaps, 199u);
    EXPECT_EQ(s.recent_gaps.size(), 3u);
    EXPECT_EQ(s.recent_gaps.back().first, 399);
    // The window (10 s) holds fewer than max_points here: 11 points, the newest.
    ASSERT_EQ(s.points.size(), 11u);
    EXPECT_EQ(s.points.back().value, 200u);
    EXPECT_EQ(s.points.front().value, 190u);
    EXPECT_EQ(s.points.back().t_ms - s.points.front().t_ms, 10000);

    // Values all in one millisecond: max_points holds.
    for (int i = 0; i < 100; ++i) state.apply("nemlo/h1/t/value", value_payload(i + 1, 5), 0);
    EXPECT_EQ(only_sensor(state, "h1", "t").points.size(), 16u);

    // Resumption: inside the backlog, the events after the id; at its end,
    // none; before it or past it, nothing (the caller sends a snapshot).
    const std::uint64_t last = state.last_id();
    const auto recent = state.since(last - 5);
    ASSERT_TRUE(recent.has_value());
    ASSERT_EQ(recent->size(), 5u);
    EXPECT_EQ(recent->front().id, last - 4);
    EXPECT_EQ(recent->back().id, last);
    ASSERT_TRUE(state.since(last).has_value());
    EXPECT_TRUE(state.since(last)->empty());
    EXPECT_TRUE(state.since(last - 32).has_value());
    EXPECT_FALSE(state.since(last - 33).has_value());
    EXPECT_FALSE(state.since(last + 1).has_value());
    EXPECT_FALSE(state.since(0).has_value());
}

TEST(ViewState, SensorsBeyondTheLimitAreRefused) {
    StateOptions options;
    options.max_sensors = 4;  // hosts count too
    State state(options);
    for (int i = 0; i < 10; ++i) state.apply("nemlo/h1/s" + std::to_string(i) + "/value", value_payload(1, 1), 0);
    EXPECT_EQ(state.hosts().at("h1").sensors.size(), 3u);
    EXPECT_EQ(state.refused(), 7u);
    // A large payload is refused before it is read.
    state.apply("nemlo/h1/s0/info", "{\"x\":\"" + std::string(5000, 'a') + "\"}", 0);
    EXPECT_EQ(state.refused(), 8u);
}

TEST(ViewState, StatesAsThePageShowsThem) {
    State state;
    const std::string topic = "nemlo/h1/s/status";
    auto status = [&](const std::string& body) { state.apply(topic, "{" + body + ",\"time\":\"t1\"}", 0); };
    status("\"state\":\"silent\",\"reason\":\"no answer\"");
    EXPECT_EQ(only_sensor(state).state, "silent");
    status("\"state\":\"dropped\",\"reason\":\"queue full\",\"dropped\":12");
    EXPECT_EQ(only_sensor(state).state, "silent");  // dropped is a count, not a state
    EXPECT_EQ(only_sensor(state).dropped, 12u);
    status("\"state\":\"reopened\",\"reason\":\"opened again\"");
    EXPECT_EQ(only_sensor(state).state, "online");
    status("\"state\":\"worker lost\",\"reason\":\"killed by signal 9\"");
    EXPECT_EQ(only_sensor(state).state, "worker lost");
    EXPECT_EQ(only_sensor(state).reason, "killed by signal 9");
    // A hello record again: the sensor was opened again.
    state.apply("nemlo/h1/s/info", "{\"hello\":\"4e\"}", 0);
    EXPECT_EQ(only_sensor(state).state, "online");
    EXPECT_EQ(only_sensor(state).info, "{\"hello\":\"4e\"}");
}

TEST(ViewState, PayloadTimeOrTheTimeOfArrival) {
    State state;
    state.apply("nemlo/h1/s/value", value_payload(1, 1, 7, "2026-12-23T22:30:49.123456Z"), 5);
    state.apply("nemlo/h1/s/value", value_payload(2, 1, 7, "yesterday"), 1798065049500);
    const Sensor& s = only_sensor(state);
    ASSERT_EQ(s.points.size(), 2u);
    EXPECT_EQ(s.points[0].t_ms, 1798065049123);
    EXPECT_EQ(s.points[1].t_ms, 1798065049500);
}

TEST(ViewState, ParsesTimes) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01.5Z", 1500},
        {"2026-12-23T22:30:49.123456Z", 1798065049123},
        {"2026-12-23T22:30:49.999999999Z", 1798065049999},
        {"2026-12-23 22:30:49Z", std::nullopt},
        {"2026-12-23T22:30:49", std::nullopt},
        {"2026-13-23T22:30:49Z", std::nullopt},
        {"2026-12-23T22:30:49.Z", std::nullopt},
        {"2026-12-23T22:30:49.12aZ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_time_ms(text), expected) << text;
}

TEST(ViewState, ReadsJsonObjects) {
    const auto o =
        parse_object(R"( {"a":"x\"y\\z\n\u00e9\ud83d\ude00","b":-12.5e3,"c":true,"d":null,"e":{"f":[1,{"g":[]}]}} )");
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->at("a").text, "x\"y\\z\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(o->at("b").kind, JsonMember::Kind::kNumber);
    EXPECT_EQ(o->at("b").text, "-12.5e3");
    EXPECT_EQ(o->at("c").kind, JsonMember::Kind::kBool);
    EXPECT_EQ(o->at("d").kind, JsonMember::Kind::kNull);
    EXPECT_EQ(o->at("e").kind, JsonMember::Kind::kOther);
    for (const char* bad : {"", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":01x}", "[1]", "{\"a\":\"\x01\"}",
                            "{\"a\":1}}", "{\"a\":\"\\q\"}", "{\"a\":tru}", "{\"a\":-}", "{\"a\":1.}"}) {
        EXPECT_FALSE(parse_object(bad).has_value()) << bad;
    }
    // Nesting deeper than a payload ever needs is refused, not recursed into.
    EXPECT_FALSE(parse_object("{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}").has_value());
}

TEST(ViewState, MetricsParseAsPrometheusText) {
    State state;
    state.apply("nemlo/h1/status", "online", 0);
    state.apply("nemlo/h2/status", "offline", 0);
    state.apply("nemlo/h1/tank1/value", value_payload(1, 4660), 0);
    state.apply("nemlo/h1/tank1/value", value_payload(4, 4661), 0);
    state.apply("nemlo/h2/odd \"name\\x\"/value", value_payload(1, 3), 0);
    state.apply("nemlo/h2/quiet/info", "{\"hello\":\"4e\"}", 0);
    state.broker("127.0.0.1:1883", true);
    const std::string text = state.metrics_text();
    const auto parsed = prometheus::parse(text);
    ASSERT_TRUE(parsed.error.empty()) << parsed.error << "\n" << text;
    auto value = [&](const std::string& name, const prometheus::Labels& labels) {
        for (const prometheus::Sample& s : parsed.samples) {
            if (s.name == name && s.labels == labels) return std::optional<double>(s.value);
        }
        return std::optional<double>();
    };
    const prometheus::Labels tank{{"host", "h1"}, {"sensor", "tank1"}};
    const prometheus::Labels odd{{"host", "h2"}, {"sensor", "odd \"name\\x\""}};
    EXPECT_EQ(value("nemlo_view_sensor_value", tank), 4661);
    EXPECT_EQ(value("nemlo_view_sensor_values_total", tank), 2);
    EXPECT_EQ(value("nemlo_view_sensor_missing_total", tank), 2);
    EXPECT_EQ(value("nemlo_view_sensor_gaps_total", tank), 1);
    EXPECT_EQ(value("nemlo_view_sensor_up", tank), 1);
    EXPECT_EQ(value("nemlo_view_sensor_value_timestamp_seconds", tank), 1798065049.123);
    EXPECT_EQ(value("nemlo_view_sensor_value", odd), 3);
    EXPECT_EQ(value("nemlo_view_sensor_up", odd), 0);  // its host is offline
    // No value yet: no last value, but the counters.
    const prometheus::Labels quiet{{"host", "h2"}, {"sensor", "quiet"}};
    EXPECT_FALSE(value("nemlo_view_sensor_value", quiet).has_value());
    EXPECT_EQ(value("nemlo_view_sensor_values_total", quiet), 0);
    EXPECT_EQ(value("nemlo_view_host_online", {{"host", "h1"}}), 1);
    EXPECT_EQ(value("nemlo_view_host_online", {{"host", "h2"}}), 0);
    EXPECT_EQ(value("nemlo_view_broker_connected", {{"broker", "127.0.0.1:1883"}}), 1);
    EXPECT_EQ(value("nemlo_view_messages_total", {}), 6);
    EXPECT_EQ(parsed.types.at("nemlo_view_sensor_values_total"), "counter");
    EXPECT_EQ(parsed.types.at("nemlo_view_sensor_value"), "gauge");
}

}  // namespace
}  // namespace nemlo::view
