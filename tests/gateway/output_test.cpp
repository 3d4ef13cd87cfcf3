// The gateway's outputs as code: the worker messages' codec, the queue's
// health accounts, the fan-out and Home Assistant's discovery records.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "durable_queue.h"
#include "harness.h"
#include "home_assistant.h"
#include "intake.h"
#include "output.h"
#include "payload.h"
#include "worker_codec.h"

namespace {

namespace gw = nemlo::gateway;
namespace wire = nemlo::gateway::wire;
using nemlo::gateway_test::TempDir;

// Every state survives the trip, with every field of the event.
TEST(GatewayWorkerCodec, EventsAndReadingsRoundTrip) {
    const gw::SensorState states[] = {gw::SensorState::kSilent,   gw::SensorState::kPortGone,
                                      gw::SensorState::kReopened, gw::SensorState::kWorkerLost,
                                      gw::SensorState::kDropped,  gw::SensorState::kRefused};
    for (const gw::SensorState state : states) {
        wire::Event in{7, gw::SensorEvent::status("", "T", state, "because", 0x123456789ull)};
        const auto out = wire::decode(wire::encode(in));
        ASSERT_TRUE(out) << gw::state_name(state);
        const auto* e = std::get_if<wire::Event>(&*out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->sensor, 7u);
        EXPECT_EQ(e->event.kind, gw::SensorEvent::Kind::kStatus);
        EXPECT_EQ(e->event.state, state);
        EXPECT_EQ(e->event.reason, "because");
        EXPECT_EQ(e->event.time, "T");
        EXPECT_EQ(e->event.dropped, 0x123456789ull);
        EXPECT_EQ(gw::state_of(gw::state_name(state)), state);
    }
    HelloRecord hello{};
    hello.byte0 = 0x4E;
    hello.byte1 = 2;
    hello.word0 = 0x1122;
    hello.word1 = 0x3344;
    hello.word2 = 0x5566;
    const auto info = wire::decode(wire::encode(wire::Event{1, gw::SensorEvent::info("", "T", "/dev/x", 5, hello)}));
    ASSERT_TRUE(info);
    const auto& e = std::get<wire::Event>(*info).event;
    EXPECT_EQ(e.kind, gw::SensorEvent::Kind::kInfo);
    EXPECT_EQ(e.where, "/dev/x");
    EXPECT_EQ(e.address, 5);
    EXPECT_EQ(std::memcmp(&e.hello, &hello, sizeof hello), 0);

    const auto reading = wire::decode(wire::encode(wire::Reading{3, 0xFFFF, "2026-01-01T00:00:00.000001Z"}));
    ASSERT_TRUE(reading);
    const auto& r = std::get<wire::Reading>(*reading);
    EXPECT_EQ(r.sensor, 3u);
    EXPECT_EQ(r.value, 0xFFFFu);
    EXPECT_EQ(r.time, "2026-01-01T00:00:00.000001Z");
}

TEST(GatewayWorkerCodec, RefusesWhatIsNoWholeMessage) {
    const std::string reading = wire::encode(wire::Reading{3, 9, "T"});
    const std::string event =
        wire::encode(wire::Event{0, gw::SensorEvent::status("", "T", gw::SensorState::kSilent, "r")});
    std::string unknown_state = event;
    unknown_state.replace(unknown_state.find("silent"), 6, "sIlent");
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"unknown type", "X" + reading.substr(1)},
        {"reading cut short", reading.substr(0, reading.size() - 1)},
        {"reading with a byte more", reading + "x"},
        {"event cut short", event.substr(0, event.size() - 3)},
        {"unknown state", unknown_state},
        {"a configuration", wire::encode_config({})},
    };
    for (const auto& [name, record] : cases) EXPECT_FALSE(wire::decode(record)) << name;
    EXPECT_FALSE(wire::decode_config(reading));
}

TEST(GatewayWorkerCodec, ConfigurationRoundTrips) {
    gw::SensorSpec a;
    a.name = "a";
    a.port = "/dev/ttyS0";
    a.baud = 115200;
    a.address = 3;
    a.measure_every_ms = 50;
    a.line = 12;
    gw::SensorSpec b;
    b.name = "b";
    b.usb = "Nemlo USB 7";
    b.stream = true;
    const auto out = wire::decode_config(wire::encode_config({a, b}));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0], a);
    EXPECT_EQ((*out)[0].line, 12);
    EXPECT_EQ((*out)[1], b);
}

// One receive per message; a long reason is cut so that the message fits,
// and a record longer than any message is an error, not a cut message.
TEST(GatewayWorkerCodec, OneReceivePerMessageOfBoundedSize) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    const std::string reason(100000, 'r');
    const std::string event =
        wire::encode(wire::Event{2, gw::SensorEvent::status("", "T", gw::SensorState::kPortGone, reason)});
    EXPECT_LE(event.size(), wire::kMaxMessage);
    const std::string too_long(wire::kMaxMessage + 1, 'V');
    for (const std::string* record : {&event, &too_long, &event}) {
        ASSERT_EQ(::send(sv[0], record->data(), record->size(), 0), static_cast<ssize_t>(record->size()));
    }
    ::shutdown(sv[0], SHUT_WR);
    std::vector<char> buffer(wire::kMaxMessage);
    std::size_t size = 0;
    ASSERT_EQ(wire::receive(sv[1], buffer.data(), size, 0), 1);
    const auto decoded = wire::decode(std::string_view(buffer.data(), size));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<wire::Event>(*decoded).event.reason, reason.substr(0, 4096));
    EXPECT_EQ(wire::receive(sv[1], buffer.data(), size, 0), -2);
    ASSERT_EQ(wire::receive(sv[1], buffer.data(), size, 0), 1);
    EXPECT_EQ(size, event.size());
    EXPECT_EQ(wire::receive(sv[1], buffer.data(), size, 0), 0);
    EXPECT_EQ(wire::receive(sv[1], buffer.data(), size, MSG_DONTWAIT), 0);
    ::close(sv[0]);
    ::close(sv[1]);
}

// The losses of a full queue, reported to the outputs as running totals:
// at once the first time, then at most once per report_every however many
// rounds lost values, and what is left from finish().
TEST(GatewayQueueHealth, RunningTotalsAtMostOncePerIntervalAndAtTheEnd) {
    const TempDir dir;
    gw::DurableQueue queue(dir.file("q.db"), 3);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<gw::QueueHealth> reports;
    gw::QueueHealthMonitor::Options options;
    options.now = [&] { return now; };
    gw::QueueHealthMonitor health(
        queue, [&](const gw::QueueHealth& h) { reports.push_back(h); }, options);
    const auto push = [&](const std::string& sensor, int n) {
        std::vector<gw::NewValue> batch;
        for (int i = 0; i < n; ++i) batch.push_back({sensor, "T", static_cast<std::uint32_t>(i)});
        if (!batch.empty()) queue.push(batch);
        health.check();
    };
    testing::internal::CaptureStderr();
    push("a", 5);  // 2 dropped
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].grown.at("a").full, 2u);
    for (int i = 0; i < 10; ++i) push("a", 1);  // 10 more
    push("b", 3);                               // 3 more of a's
    EXPECT_EQ(reports.size(), 1u);
    now += std::chrono::milliseconds(999);
    push("b", 0);
    EXPECT_EQ(reports.size(), 1u);
    now += std::chrono::milliseconds(1);
    health.check();
    ASSERT_EQ(reports.size(), 2u);
    ASSERT_EQ(reports[1].grown.size(), 1u);
    EXPECT_EQ(reports[1].grown.at("a").full, 15u);
    EXPECT_EQ(reports[1].grown.at("a").unstored, 0u);
    push("b", 2);  // b's oldest 2 go
    EXPECT_EQ(reports.size(), 2u);
    health.finish();
    ASSERT_EQ(reports.size(), 3u);
    ASSERT_EQ(reports[2].grown.size(), 1u);
    EXPECT_EQ(reports[2].grown.at("b").full, 2u);
    health.finish();
    EXPECT_EQ(reports.size(), 3u);
    const std::string log = testing::internal::GetCapturedStderr();
    // The log: at the first loss, then (within log_every) only at the end.
    EXPECT_EQ(log,
              "nemlo-gateway: values dropped since the gateway started: a 2 (from a full queue)\n"
              "nemlo-gateway: values dropped since the gateway started: a 15 (from a full queue), b 2 (from a full "
              "queue)\n");
}

// What an output is told, in the order the outputs were added; stop() the
// other way round.
struct Recording final : gw::Output {
    std::string name;
    std::vector<std::string>* calls;
    Recording(std::string n, std::vector<std::string>* c) : name(std::move(n)), calls(c) {}
    void start() override { calls->push_back(name + " start"); }
    void sensors(const std::vector<gw::SensorSpec>& s) override {
        calls->push_back(name + " sensors " + std::to_string(s.size()));
    }
    void readings(const std::vector<gw::QueuedValue>& v) override {
        calls->push_back(name + " readings " + std::to_string(v.size()));
    }
    void event(const gw::SensorEvent& e) override {
        calls->push_back(name + " event " + e.sensor + " " + std::string(gw::state_name(e.state)));
    }
    void queue_health(const gw::QueueHealth& h) override {
        calls->push_back(name + " health " + std::to_string(h.grown.size()));
    }
    void stop(std::chrono::milliseconds) override { calls->push_back(name + " stop"); }
};

TEST(GatewayOutputs, FanOutCallsEveryOutputInOrderAndStopsInReverse) {
    const TempDir dir;
    gw::DurableQueue queue(dir.file("q.db"), 100);
    std::vector<std::string> calls;
    Recording first("1", &calls), second("2", &calls);
    gw::Outputs outputs;
    outputs.add(first);
    outputs.add(second);
    gw::Intake intake(queue, [&](const std::vector<gw::QueuedValue>& v) { outputs.readings(v); });
    outputs.start();
    outputs.sensors({gw::SensorSpec{}});
    intake.reading("a", "T", 1);
    intake.reading("a", "T", 2);
    intake.round();
    intake.round();  // nothing new: nobody is told
    outputs.event(gw::SensorEvent::status("a", "T", gw::SensorState::kSilent, "r"));
    outputs.queue_health(gw::QueueHealth{});
    outputs.stop(std::chrono::milliseconds(0));
    const std::vector<std::string> expected{"1 start",      "2 start",      "1 sensors 1",      "2 sensors 1",
                                            "1 readings 2", "2 readings 2", "1 event a silent", "2 event a silent",
                                            "1 health 0",   "2 health 0",   "2 stop",           "1 stop"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(queue.size(), 2u);
}

gw::SensorSpec named(const std::string& name) {
    gw::SensorSpec s;
    s.name = name;
    s.port = "/dev/" + name;
    s.measure_every_ms = 50;
    return s;
}

TEST(GatewayHomeAssistant, TheRecordNamesTheValueTemplateAndTheHostsStatus) {
    const gw::Topics topics{"nemlo", "h1"};
    EXPECT_EQ(gw::HomeAssistantDiscovery::config_topic("homeassistant", "h1", "tank"),
              "homeassistant/sensor/h1_tank/config");
    // Home Assistant takes [a-zA-Z0-9_-] in an id; the topics stay as they are.
    EXPECT_EQ(gw::HomeAssistantDiscovery::config_topic("ha", "hall 2", "t.1\xc3\xa9"), "ha/sensor/hall_2_t_1__/config");
    EXPECT_EQ(gw::HomeAssistantDiscovery::config_payload(topics, "tank"),
              R"({"name":"tank","unique_id":"nemlo_h1_tank","object_id":"nemlo_h1_tank",)"
              R"("state_topic":"nemlo/h1/tank/value","value_template":"{{ value_json.value }}",)"
              R"("state_class":"measurement","json_attributes_topic":"nemlo/h1/tank/info",)"
              R"("availability_topic":"nemlo/h1/status","payload_available":"online",)"
              R"("payload_not_available":"offline","device":{"identifiers":["nemlo_h1"],"name":"h1"}})");
}

// Records follow the configuration: announced once, removed (an empty
// retained payload) when a sensor leaves it, also across a restart.
TEST(GatewayHomeAssistant, RecordsFollowTheSensorsAcrossReloadsAndRestarts) {
    const TempDir dir;
    const std::string state = dir.file("q.db.homeassistant");
    const gw::Topics topics{"nemlo", "h1"};
    std::vector<std::pair<std::string, std::string>> retained;
    const auto retain = [&](const std::string& t, const std::string& p) {
        retained.emplace_back(t, p.empty() ? "" : "record");
    };
    using Records = std::vector<std::pair<std::string, std::string>>;
    {
        gw::HomeAssistantDiscovery discovery("homeassistant", topics, state, retain);
        discovery.sensors({named("a"), named("b")});
        EXPECT_EQ(retained, (Records{{"homeassistant/sensor/h1_a/config", "record"},
                                     {"homeassistant/sensor/h1_b/config", "record"}}));
        retained.clear();
        discovery.sensors({named("a"), named("b")});  // a reload that changed nothing
        EXPECT_TRUE(retained.empty());
        discovery.sensors({named("a")});
        EXPECT_EQ(retained, (Records{{"homeassistant/sensor/h1_b/config", ""}}));
        retained.clear();
    }
    EXPECT_EQ(nemlo::gateway_test::read_file(state), "homeassistant/sensor/h1_a/config\n");
    // Started again with another sensor: a's record goes, c's comes.
    gw::HomeAssistantDiscovery discovery("homeassistant", topics, state, retain);
    discovery.sensors({named("c")});
    EXPECT_EQ(retained,
              (Records{{"homeassistant/sensor/h1_a/config", ""}, {"homeassistant/sensor/h1_c/config", "record"}}));
    EXPECT_EQ(nemlo::gateway_test::read_file(state), "homeassistant/sensor/h1_c/config\n");
}

}  // namespace
