// nemlo-gateway as a program, against Debian's mosquitto on a loopback port
// and simulated sensors served from this process.
#include <Nemlo.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "durable_queue.h"
#include "harness.h"
#include "publisher.h"
#include "sensor_server.h"

namespace {

using namespace nemlo::gateway_test;
using nemlo::sim::SensorServer;

// Every test here runs a broker on loopback.
[[maybe_unused]] const bool kNeedsLoopback = skip_without_loopback();

// The topic must match exactly, while part may sit anywhere in the payload. Tests can so look for
// one JSON field, such as "state":"silent", without fixing the time or other fields beside it.
bool has(const std::vector<Message>& messages, const std::string& topic, const std::string& part) {
    for (const Message& m : messages) {
        if (m.topic == topic && m.payload.find(part) != std::string::npos) return true;
    }
    return false;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each comparison adds 0 or 1, so the result serves both as an exact count and, inside a wait, as
// a plain yes or no. The topic is compared whole; MQTT wildcards mean nothing here.
std::size_t count(const std::vector<Message>& messages, const std::string& topic) {
    std::size_t n = 0;
    for (const Message& m : messages) n += m.topic == topic;
    return n;
}

// Builds a condition for Subscriber::wait. The lambda holds copies of sensor and n, so it may
// outlive the arguments. It looks at the highest seq, not at how many values came: a maximum of 20
// is enough even if 12 is missing, so gaps need their own check.
std::function<bool(const std::vector<Message>&)> values_at_least(const std::string& sensor, std::int64_t n) {
    return [sensor, n](const std::vector<Message>& m) { return seq_report(m, sensor).max >= n; };
}

// Checks that nothing is missing up to last_taken and that nothing came beyond it. The text after
// << is evaluated only when the expectation fails, so gaps.front() is never called on an empty
// list. Repeated values are recorded as a test property and do not fail the test.
void expect_complete(const Subscriber& sub, const std::string& sensor, std::int64_t last_taken) {
    const SeqReport r = seq_report(sub.messages(), sensor);
    EXPECT_TRUE(r.gaps.empty()) << sensor << ": " << r.gaps.size() << " seq missing, first " << r.gaps.front();
    EXPECT_EQ(r.max, last_taken) << sensor;
    ::testing::Test::RecordProperty(sensor + "_duplicates", static_cast<int>(r.duplicates));
}

// One measured and one streaming sensor, and the file that names them.
struct TankAndFlow {
    // Members are initialised in the order they are declared, and the text for config reads both
    // sensor paths and queue. Declaring config before any of them would make it read members that
    // do not exist yet.
    SensorServer tank, flow;
    std::string queue;
    std::string config;
    TankAndFlow(const TempDir& dir, const Broker& broker)
        : queue(dir.file("q.db")),
          config(dir.write("g.toml", config_text(broker.port(), queue,
                                                 {{"tank", tank.path(), "measure_every_ms = 40"},
                                                  {"flow", flow.path(), "stream = true"}}))) {}
};

// After the gateway's clean exit: the queue is empty and every seq it ever
// gave reached the subscriber.
void expect_everything_arrived(Subscriber& sub, const std::string& queue_path) {
    // This opens the gateway's own file from the test process. Callers first wait for the gateway
    // to exit, since a queue belongs to one gateway at a time and its contents would otherwise
    // still be changing.
    nemlo::gateway::DurableQueue left(queue_path, 10);
    EXPECT_EQ(left.size(), 0u);
    // The target comes from the queue file, not from the messages. A value that was numbered but
    // never published therefore still counts: with last_seq at 57 and 56 as the last value
    // received, the wait below fails.
    const std::int64_t tank = left.last_seq("tank"), flow = left.last_seq("flow");
    // The gateway may exit before the broker has passed its last messages on, so the subscriber
    // gets time to catch up. A failed ASSERT here leaves this helper but not the test that called
    // it.
    ASSERT_TRUE(sub.wait(
        [&](const auto& m) { return seq_report(m, "tank").max >= tank && seq_report(m, "flow").max >= flow; }));
    expect_complete(sub, "tank", tank);
    expect_complete(sub, "flow", flow);
}

// One run from start to clean stop. A subscriber attached before the gateway sees the whole
// history, a second one attached later sees what the broker retained, and the queue file and the
// sensor's wire log are examined after the exit.
TEST(GatewayBroker, PublishesValuesInfoAndStatusAndStopsCleanly) {
    const TempDir dir;
    Broker broker;
    SensorServer tank;
    // 0x1234 is 4660 in decimal, the number the value pattern further down expects in each of
    // tank's payloads.
    tank.model().set_fixed_value(0x1234);
    SensorServer flow;
    const std::string queue = dir.file("q.db");
    const std::string config = dir.write("g.toml", config_text(broker.port(), queue,
                                                               {{"tank", tank.path(), "measure_every_ms = 50"},
                                                                {"flow", flow.path(), "stream = true"}}));
    // Subscribed before the gateway starts, so that the check further down can demand tank's
    // values from seq 1 on.
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        return seq_report(m, "tank").max >= 5 && seq_report(m, "flow").max >= 5;
    })) << gateway.log();

    // Retained: a subscriber arriving now still gets info and online.
    Subscriber late(broker.port(), "nemlo/h1/#");
    // The info message must be there exactly once, while for the status any number above zero will
    // do.
    ASSERT_TRUE(
        late.wait([](const auto& m) { return count(m, "nemlo/h1/tank/info") == 1 && count(m, "nemlo/h1/status"); }));
    for (const Message& m : late.messages()) {
        if (m.topic == "nemlo/h1/status") {
            EXPECT_EQ(m.payload, "online");
            EXPECT_TRUE(m.retained);
        }
        if (m.topic == "nemlo/h1/tank/info") {
            EXPECT_TRUE(m.retained);
            // The payload must match from end to end. The numeric fields are the bytes of hello,
            // with the words read low byte first: 4e is 78, 02 01 is 0x0102 or 258, 39 30 is
            // 0x3039 or 12345, and 10 00 is 16.
            EXPECT_TRUE(std::regex_match(m.payload, std::regex(R"(\{"sensor":"tank","port":")" + tank.path() +
                                                               R"(","address":1,"hello":"4e01020139301000","byte0":78,)"
                                                               R"("byte1":1,"word0":258,"word1":12345,"word2":16,)"
                                                               R"("time":"[-0-9T:.]+Z"\})")))
                << m.payload;
        }
    }

    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0);
    // The offline message can reach the subscriber after the process has gone, so it is waited for
    // and not looked up once.
    ASSERT_TRUE(sub.wait([](const auto& m) { return has(m, "nemlo/h1/status", "offline"); }));
    EXPECT_TRUE(gateway.logged("stopping on SIGTERM")) << gateway.log();

    // Group 1 captures the seq and group 2 the epoch; the loop below checks how both run from
    // message to message. The time must have exactly six decimals and end in Z.
    const std::regex value_pattern(
        R"(\{"sensor":"tank","seq":([0-9]+),"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z",)"
        R"("value":4660,"epoch":([0-9]+)\})");
    std::int64_t expected = 0;
    std::string epoch;
    for (const Message& m : sub.on("nemlo/h1/tank/value")) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(m.payload, match, value_pattern)) << m.payload;
        // The expected number goes up before the comparison, so the payloads must read 1, 2, 3 and
        // so on. A gap, a repeat or a swapped pair fails here, which is stricter than comparing
        // the highest seq.
        EXPECT_EQ(std::stoll(match[1]), ++expected);
        // One queue, one epoch for all its values.
        if (epoch.empty()) epoch = match[2];
        EXPECT_EQ(match[2], epoch);
        EXPECT_FALSE(m.retained);
    }
    // The sensor was opened once in this run, and the subscriber that was there throughout must
    // have seen one info message for it.
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/tank/info"), 1u);
    // Everything taken went out before the exit; the queue is empty.
    expect_everything_arrived(sub, queue);
    // The stream was stopped on the wire before the port closed.
    EXPECT_TRUE(eventually([&] {
        // The frames are fetched anew on each try. The test for an empty list has to come first,
        // because back() on an empty vector is undefined.
        const auto frames = flow.wire_log().frames;
        return !frames.empty() && frames.back().bytes == std::vector<std::uint8_t>{0x01, 0x88};
    }));
}

// Stops the broker under a running gateway and starts it again. The values taken meanwhile must
// wait in the queue and arrive later, so the final check compares the subscriber's view with the
// last seq the queue gave out.
TEST(GatewayBroker, EverySeqArrivesAcrossABrokerRestart) {
    const TempDir dir;
    Broker broker;
    const TankAndFlow sensors(dir, broker);
    // Each + stands for exactly one topic level, here the host and the sensor, so this subscriber
    // gets values but no info or status messages.
    Subscriber sub(broker.port(), "nemlo/+/+/value", "restart-subscriber");
    Gateway gateway(dir, sensors.config);
    ASSERT_TRUE(sub.wait(values_at_least("flow", 20))) << gateway.log();

    broker.stop();
    // Measuring goes on meanwhile, into the queue.
    ASSERT_TRUE(eventually([&] { return gateway.logged("lost the broker"); })) << gateway.log();
    // The pause starts once the loss has been logged, so all of it falls within the outage. At one
    // measurement every 40 ms, tank alone can add about 37 values to the queue in that time.
    std::this_thread::sleep_for(1500ms);
    broker.start();
    // The subscriber has to be connected again before the next line reads its highest seq and
    // further values are awaited from it.
    ASSERT_TRUE(eventually([&] { return gateway.process().running() && sub.connected(); }));
    const std::int64_t flow_before = seq_report(sub.messages(), "flow").max;
    // Waiting for 100 more values than were seen at the reconnect makes sure that publishing
    // really goes on and does not end with a short burst.
    ASSERT_TRUE(sub.wait(values_at_least("flow", flow_before + 100))) << gateway.log();

    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(), 0) << gateway.log();
    expect_everything_arrived(sub, sensors.queue);
    // Connected twice, the loss said once in between.
    const std::string log = gateway.log();
    // These positions prove the order. If the first connection was never logged, connected is
    // npos, the largest value, and the comparison fails. If the loss was never logged, the search
    // that starts at lost finds nothing and the last check fails.
    const auto connected = log.find("connected to the broker");
    const auto lost = log.find("lost the broker");
    EXPECT_LT(connected, lost) << log;
    EXPECT_NE(log.find("connected to the broker", lost), std::string::npos) << log;
}

// Kills one gateway outright and starts another with the same configuration and queue file.
// Because the queue keeps both the unsent values and the numbering, the subscriber must see a
// single unbroken series over the two runs.
TEST(GatewayBroker, KilledGatewayLeavesItsWillAndGoesOnWhereItStopped) {
    const TempDir dir;
    Broker broker;
    const TankAndFlow sensors(dir, broker);
    Subscriber sub(broker.port(), "nemlo/#", "kill-subscriber");
    {
        // The block ends the first Gateway object before the second one is made on the same queue
        // and files.
        Gateway first(dir, sensors.config);
        ASSERT_TRUE(sub.wait(values_at_least("flow", 30))) << first.log();
        // SIGKILL cannot be caught, so the process has no chance to publish offline itself. The
        // offline message awaited below must come from the broker, which sends the will when the
        // connection breaks.
        first.process().signal(SIGKILL);
        // Death by a signal is reported as a shell does it, 128 plus the signal number. SIGKILL is
        // 9, so 137 is expected here.
        ASSERT_EQ(first.process().wait(), 128 + SIGKILL);
    }
    ASSERT_TRUE(sub.wait([](const auto& m) { return has(m, "nemlo/h1/status", "offline"); }));
    // Read after the will has arrived and before the second gateway starts, so the 30 values
    // awaited next can only be reached if the second run carries the numbering on.
    const std::int64_t before = seq_report(sub.messages(), "flow").max;

    Gateway second(dir, sensors.config);
    ASSERT_TRUE(sub.wait(values_at_least("flow", before + 30))) << second.log();
    EXPECT_TRUE(second.logged("values queued from before")) << second.log();
    second.process().signal(SIGINT);
    ASSERT_EQ(second.process().wait(), 0) << second.log();
    expect_everything_arrived(sub, sensors.queue);
    // seq went on from the first run: never 1 again.
    std::size_t firsts = 0;
    // A second run that began its numbering afresh would bring seq 1 a second time and raise this
    // to 2.
    for (const std::int64_t s : seq_report(sub.messages(), "flow").seqs) firsts += s == 1;
    EXPECT_EQ(firsts, 1u);
    // Info is published when a sensor is opened, and the sensor was opened once by each of the two
    // gateways.
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/flow/info"), 2u);
}

// Hangs up one of two sensors and later puts a new one in its place. The other sensor must go on
// undisturbed, and the gateway must report the change and find the newcomer without a reload.
TEST(GatewayBroker, SensorHungUpAndBackIsReportedAndReopened) {
    const TempDir dir;
    Broker broker;
    SensorServer steady;
    auto flaky = std::make_unique<SensorServer>();
    // The configuration names this link and not the sensor's own path. A replacement server gets a
    // path of its own, and pointing the link at it makes it appear to the gateway as the same
    // port.
    const std::string link = dir.file("flaky");
    ASSERT_EQ(::symlink(flaky->path().c_str(), link.c_str()), 0);
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), dir.file("q.db"),
                              {{"steady", steady.path(), "measure_every_ms = 40"}, {"flaky", link, "stream = true"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait(values_at_least("flaky", 5))) << gateway.log();
    flaky->hang_up();
    ASSERT_TRUE(sub.wait([](const auto& m) { return has(m, "nemlo/h1/flaky/status", "\"state\":\"silent\""); }))
        << gateway.log();
    // Five more values from the steady sensor, counted from after the silent status, show that a
    // silent neighbour does not hold up measuring or publishing.
    const std::int64_t steady_now = seq_report(sub.messages(), "steady").max;
    ASSERT_TRUE(sub.wait(values_at_least("steady", steady_now + 5)));
    // Nothing more can come from the old server by now, so five values beyond this number must
    // come from the replacement.
    const std::int64_t flaky_now = seq_report(sub.messages(), "flaky").max;

    auto back = std::make_unique<SensorServer>();
    // symlink() fails if the name already exists, so the old link has to go first. For a moment
    // the port does not exist at all, and the gateway has to bear that too.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(back->path().c_str(), link.c_str()), 0);
    ASSERT_TRUE(sub.wait([](const auto& m) { return has(m, "nemlo/h1/flaky/status", "\"state\":\"reopened\""); }))
        << gateway.log();
    ASSERT_TRUE(sub.wait(values_at_least("flaky", flaky_now + 5)));
    // The replacement is a newly opened sensor, so its info is published again: once at the start
    // and once after the reopening.
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/flaky/info"), 2u);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/steady/status"), 0u);
    EXPECT_TRUE(gateway.logged("sensor flaky: silent")) << gateway.log();
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0);
    EXPECT_TRUE(seq_report(sub.messages(), "flaky").gaps.empty());
}

// Changes the configuration file under a running gateway, first to a good version and then to a
// bad one, with a SIGHUP after each. The good one must touch only the sensors that differ; the bad
// one must change nothing.
TEST(GatewayBroker, ReloadAppliesSensorChangesAndRefusesABadFile) {
    const TempDir dir;
    Broker broker;
    SensorServer kept, removed, added;
    const std::string queue = dir.file("q.db");
    const std::string config = dir.write("g.toml", config_text(broker.port(), queue,
                                                               {{"kept", kept.path(), "measure_every_ms = 40"},
                                                                {"removed", removed.path(), "measure_every_ms = 40"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        return seq_report(m, "kept").max >= 3 && seq_report(m, "removed").max >= 3;
    })) << gateway.log();

    // The file is rewritten under the same name, since that is the path the gateway was started
    // with. The entry for kept is the same as before, which is why it must not be opened a second
    // time.
    dir.write("g.toml", config_text(broker.port(), queue,
                                    {{"kept", kept.path(), "measure_every_ms = 40"},
                                     {"added", added.path(), "measure_every_ms = 40"}}));
    gateway.process().signal(SIGHUP);
    ASSERT_TRUE(sub.wait(values_at_least("added", 3))) << gateway.log();
    // The frame count is taken after this line is logged. Taken earlier, it could miss a last
    // measurement still under way, and the comparison at the end would fail for no reason.
    ASSERT_TRUE(eventually([&] { return gateway.logged("sensor removed: stopped"); })) << gateway.log();
    const std::size_t removed_frames = removed.wire_log().frames.size();

    dir.write("g.toml",
              "[broker]\nhost = \"127.0.0.1\"\n[[sensor]]\nname = \"x\"\nport = \"/dev/null\"\n"
              "address = 300\nstream = true\n");
    gateway.process().signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return gateway.logged("reload refused"); })) << gateway.log();
    EXPECT_TRUE(gateway.logged("g.toml:6: ")) << gateway.log();
    // After the refusal the configuration loaded before must still be in force, so added has to
    // deliver three more values.
    const std::int64_t added_now = seq_report(sub.messages(), "added").max;
    ASSERT_TRUE(sub.wait(values_at_least("added", added_now + 3)));
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0);

    EXPECT_EQ(count(sub.messages(), "nemlo/h1/kept/info"), 1u);  // never reopened
    EXPECT_EQ(removed.wire_log().frames.size(), removed_frames);
    EXPECT_TRUE(gateway.process().wait().has_value());
}

// With [homeassistant] discovery = true, each sensor has one retained
// discovery record that a subscriber joining later finds; a sensor taken out
// on a reload, or while the gateway was stopped, has it removed; info is
// retained again on every connect.
TEST(GatewayBroker, HomeAssistantDiscoveryRecordsFollowTheConfiguration) {
    const TempDir dir;
    Broker broker;
    SensorServer tank, flow;
    const std::string queue = dir.file("q.db");
    const std::string discovery = "[homeassistant]\ndiscovery = true\n";
    const auto write = [&](const std::vector<SensorLine>& sensors) {
        std::string text = config_text(broker.port(), queue, sensors);
        // The table goes before the first [[sensor]].
        text.insert(text.find("[queue]"), discovery);
        return dir.write("g.toml", text);
    };
    const std::string config =
        write({{"tank", tank.path(), "measure_every_ms = 40"}, {"flow", flow.path(), "stream = true"}});
    const std::string tank_topic = "homeassistant/sensor/h1_tank/config";
    const std::string flow_topic = "homeassistant/sensor/h1_flow/config";
    Subscriber sub(broker.port(), "nemlo/#");
    Subscriber live(broker.port(), "homeassistant/#");
    auto gateway = std::make_unique<Gateway>(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) { return seq_report(m, "tank").max >= 3; })) << gateway->log();

    Subscriber late(broker.port(), "homeassistant/#");
    ASSERT_TRUE(late.wait([&](const auto& m) { return count(m, tank_topic) == 1 && count(m, flow_topic) == 1; }));
    for (const Message& m : late.messages()) {
        EXPECT_TRUE(m.retained) << m.topic;
        if (m.topic == tank_topic) {
            EXPECT_EQ(m.payload,
                      R"({"name":"tank","unique_id":"nemlo_h1_tank","object_id":"nemlo_h1_tank",)"
                      R"("state_topic":"nemlo/h1/tank/value","value_template":"{{ value_json.value }}",)"
                      R"("state_class":"measurement","json_attributes_topic":"nemlo/h1/tank/info",)"
                      R"("availability_topic":"nemlo/h1/status","payload_available":"online",)"
                      R"("payload_not_available":"offline","device":{"identifiers":["nemlo_h1"],"name":"h1"}})");
        }
    }

    // flow leaves on a reload: its record is emptied, once.
    write({{"tank", tank.path(), "measure_every_ms = 40"}});
    gateway->process().signal(SIGHUP);
    ASSERT_TRUE(live.wait([&](const auto& m) {
        for (const Message& x : m) {
            if (x.topic == flow_topic && x.payload.empty()) return true;
        }
        return false;
    })) << gateway->log();
    gateway->process().signal(SIGTERM);
    ASSERT_EQ(gateway->process().wait(), 0);

    // Stopped, tank goes and flow comes back: the next start removes tank's.
    write({{"flow", flow.path(), "stream = true"}});
    gateway = std::make_unique<Gateway>(dir, config);
    ASSERT_TRUE(live.wait([&](const auto& m) {
        bool tank_removed = false;
        std::size_t flow_records = 0;
        for (const Message& x : m) {
            tank_removed = tank_removed || (x.topic == tank_topic && x.payload.empty());
            flow_records += x.topic == flow_topic && !x.payload.empty();
        }
        return tank_removed && flow_records == 2;
    })) << gateway->log();
    Subscriber last(broker.port(), "homeassistant/#");
    ASSERT_TRUE(last.wait([&](const auto& m) { return count(m, flow_topic) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(last.messages(), tank_topic), 0u);
    std::size_t tank_records = 0;
    for (const Message& x : live.messages()) tank_records += x.topic == tank_topic && !x.payload.empty();
    EXPECT_EQ(tank_records, 1u);
    gateway->process().signal(SIGTERM);
    EXPECT_EQ(gateway->process().wait(), 0);
}

// A broker whose ACL denies one sensor's value topic: over MQTT 5 its
// acknowledgements say "not authorised", so those values are set aside,
// never counted as delivered, and the sensor's status says why; the other
// sensor's values all arrive.
TEST(GatewayBroker, ValuesTheBrokerRefusesAreSetAsideAndReported) {
    const TempDir dir;
    const std::string acl = dir.write("acl",
                                      "topic readwrite nemlo/h1/status\n"
                                      "topic readwrite nemlo/h1/tank/#\n"
                                      "topic write nemlo/h1/denied/info\n"
                                      "topic write nemlo/h1/denied/status\n"
                                      "topic read nemlo/#\n");
    Broker broker("acl_file " + acl + "\n");
    SensorServer tank, denied;
    const std::string queue = dir.file("q.db");
    const std::string config = dir.write("g.toml", config_text(broker.port(), queue,
                                                               {{"tank", tank.path(), "measure_every_ms = 40"},
                                                                {"denied", denied.path(), "measure_every_ms = 40"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        return seq_report(m, "tank").max >= 10 && has(m, "nemlo/h1/denied/status", "\"state\":\"refused\"");
    })) << gateway.log();
    EXPECT_TRUE(gateway.logged("(MQTT 5)")) << gateway.log();
    EXPECT_TRUE(has(sub.messages(), "nemlo/h1/denied/status", "Not authorized, reason code 135")) << gateway.log();
    EXPECT_TRUE(gateway.logged("sensor denied: the broker refused")) << gateway.log();
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/denied/value"), 0u);
    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(), 0) << gateway.log();
    // Nothing of it waits: the refused values are set aside, the rest sent.
    expect_complete(sub, "tank", nemlo::gateway::DurableQueue(queue, 10).last_seq("tank"));
    EXPECT_EQ(nemlo::gateway::DurableQueue(queue, 10).size(), 0u);
}

// Two gateways started with one host name take the one client id from each
// other: the log names the clash and what to do about it.
TEST(GatewayBroker, TwoGatewaysWithOneHostNameAreNamedInTheLog) {
    const TempDir dir;
    Broker broker;
    SensorServer a, b;
    const std::string first =
        dir.write("a.toml", config_text(broker.port(), dir.file("a.db"), {{"a", a.path(), "measure_every_ms = 100"}}));
    const std::string second =
        dir.write("b.toml", config_text(broker.port(), dir.file("b.db"), {{"b", b.path(), "measure_every_ms = 100"}}));
    Gateway one(dir, first);
    ASSERT_TRUE(eventually([&] { return one.logged("connected to the broker"); })) << one.log();
    Gateway two(dir, second);
    const std::string named = "is another client using the client id nemlo-gateway-h1";
    ASSERT_TRUE(eventually([&] { return one.logged(named) || two.logged(named); })) << one.log() << "\n" << two.log();
    EXPECT_TRUE(one.logged("a second gateway running with the host name h1") ||
                two.logged("a second gateway running with the host name h1"));
    two.process().signal(SIGTERM);
    EXPECT_EQ(two.process().wait(), 0);
    one.process().signal(SIGTERM);
    EXPECT_EQ(one.process().wait(), 0);
}

// A broker whose largest packet is smaller than the info record: over MQTT 5
// the client knows the limit, refuses the record itself (logged, set aside)
// and the values go on, instead of the broker closing the connection at
// every resend.
TEST(GatewayBroker, ARecordAboveTheBrokersPacketSizeIsSetAsideAndValuesGoOn) {
    const TempDir dir;
    Broker broker("max_packet_size 170\n");
    SensorServer tank;
    const std::string queue = dir.file("q.db");
    const std::string config =
        dir.write("g.toml", config_text(broker.port(), queue, {{"tank", tank.path(), "measure_every_ms = 40"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait(values_at_least("tank", 20))) << gateway.log();
    EXPECT_TRUE(gateway.logged("refused the retained record nemlo/h1/tank/info")) << gateway.log();
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/tank/info"), 0u);
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0) << gateway.log();
}

// Brokers as a list: the gateway connects to the first that can be
// reached, moves to the next when its broker goes, and there publishes
// "online" and every sensor's info again, retained, so a subscriber of that
// node has them; no value is lost on the way.
TEST(GatewayBroker, MovesToTheNextBrokerOfItsListAndRetainsItsRecordsThere) {
    const TempDir dir;
    const int nobody = free_port();  // the first of the list never answers
    auto first = std::make_unique<Broker>();
    Broker second;
    SensorServer tank;
    const std::string queue = dir.file("q.db");
    std::string text = config_text(first->port(), queue, {{"tank", tank.path(), "measure_every_ms = 40"}});
    const std::string single = "host = \"127.0.0.1\"\nport = " + std::to_string(first->port()) + "\n";
    ASSERT_NE(text.find(single), std::string::npos);
    text.replace(text.find(single), single.size(),
                 "hosts = [\"127.0.0.1:" + std::to_string(nobody) + "\", \"127.0.0.1:" + std::to_string(first->port()) +
                     "\", \"127.0.0.1:" + std::to_string(second.port()) + "\"]\n");
    const std::string config = dir.write("g.toml", text);
    Subscriber on_first(first->port(), "nemlo/#", "watcher-1");
    Gateway gateway(dir, config, {"--check-config"});
    ASSERT_EQ(gateway.process().wait(), 0);
    EXPECT_TRUE(gateway.logged(std::to_string(nobody) + ", 127.0.0.1:" + std::to_string(first->port())))
        << gateway.log();
    Gateway running(dir, config);
    ASSERT_TRUE(on_first.wait(values_at_least("tank", 5))) << running.log();
    EXPECT_TRUE(running.logged("cannot connect to the broker 127.0.0.1:" + std::to_string(nobody))) << running.log();
    const std::int64_t before = seq_report(on_first.messages(), "tank").max;
    Subscriber on_second(second.port(), "nemlo/#", "watcher-2");
    first->stop();  // its node goes
    ASSERT_TRUE(on_second.wait([&](const auto& m) { return seq_report(m, "tank").max >= before + 10; }))
        << running.log();
    EXPECT_TRUE(running.logged("connected to the broker 127.0.0.1:" + std::to_string(second.port()))) << running.log();
    // A subscriber arriving at the second node now finds the records.
    Subscriber late(second.port(), "nemlo/h1/#");
    ASSERT_TRUE(late.wait(
        [](const auto& m) { return has(m, "nemlo/h1/status", "online") && count(m, "nemlo/h1/tank/info") == 1; }));
    running.process().signal(SIGTERM);
    ASSERT_EQ(running.process().wait(), 0) << running.log();
    // Every value reached one node or the other (values in flight at the
    // move may come to both). What the first node acknowledged just before
    // it went it may not yet have passed on: it kept that for its
    // subscriber's session, which gets it once the node is back.
    const SeqReport r = seq_report(on_second.messages(), "tank");
    EXPECT_EQ(r.max, nemlo::gateway::DurableQueue(queue, 10).last_seq("tank"));
    first->start();
    const auto reached_one_or_the_other = [&](const std::vector<Message>& m) {
        const std::vector<std::int64_t> seqs = seq_report(m, "tank").seqs;
        const std::set<std::int64_t> first_seen(seqs.begin(), seqs.end());
        return std::all_of(r.gaps.begin(), r.gaps.end(), [&](std::int64_t gap) { return first_seen.count(gap) == 1; });
    };
    on_first.wait(reached_one_or_the_other);
    const std::vector<std::int64_t> on_first_seqs = seq_report(on_first.messages(), "tank").seqs;
    const std::set<std::int64_t> first_seen(on_first_seqs.begin(), on_first_seqs.end());
    for (const std::int64_t gap : r.gaps) EXPECT_EQ(first_seen.count(gap), 1u) << "seq " << gap << " lost";
}

// A server socket that only counts who connects: a refused configuration
// must not get as far as the broker.
class Listener {
public:
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one.
    // getsockname() then tells which, and ntohs() turns it from network byte order into a plain
    // number for the configuration text.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    // A waiting connection makes a listening socket readable. The timeout of 0 makes poll() answer
    // at once, and since nothing here calls accept(), looking does not use the connection up.
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs the program on one faulty configuration after another and expects status 2 and a single
// line naming the place and the reason. A real sensor and a listening socket stand by to show that
// no refused run touched either.
TEST(GatewayBroker, RefusedConfigurationsOpenNothingAndExit2) {
    const TempDir dir;
    Listener listener;
    SensorServer sensor;
    const std::string not_pem =
        dir.write("bad.pem", "-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n");
    const std::string head = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(listener.port()) + "\n";
    const std::string good = "[[sensor]]\nname = \"a\"\nport = \"" + sensor.path() + "\"\nmeasure_every_ms = 20\n";
    struct Case {
        const char* what;
        std::string text;
        std::string where;  // "FILE:LINE: " and the start of the reason
    };
    const Case cases[] = {
        {"unknown key", head + good + "colour = 1\n", ":8: unknown key 'colour' in [[sensor]] #1"},
        {"missing name", head + "[[sensor]]\nport = \"" + sensor.path() + "\"\nstream = true\n",
         ":4: [[sensor]] #1 has no name"},
        {"two on one port", head + good + "[[sensor]]\nname = \"b\"\nport = \"" + sensor.path() + "\"\nstream = true\n",
         ":8: sensors a and b are both on port"},
        {"address 256", head + good + "address = 256\n", ":8: [[sensor]] #1.address = 256 is outside 0-255"},
        {"password file", head + "username = \"u\"\npassword_file = \"" + dir.file("nope") + "\"\n" + good,
         ":5: cannot read password_file"},
        {"tls file", head + "tls_ca = \"" + not_pem + "\"\n" + good, ":4: tls_ca " + not_pem + " does not load"},
    };
    // Each text is tried twice, as a normal start and with --check-config, and both must end with
    // the same status.
    for (const Case& c : cases) {
        const std::string file = dir.write("bad.toml", c.text);
        Gateway gateway(dir, file, {});
        EXPECT_EQ(gateway.process().wait(), 2) << c.what;
        const std::string log = gateway.log();
        // rfind() with position 0 can match only at the very start, so this is a test for a
        // prefix: nothing may be printed before the message.
        EXPECT_EQ(log.rfind("nemlo-gateway: " + file + c.where, 0), 0u) << c.what << ": " << log;
        // One newline means one line of output. The program must report the fault and add nothing
        // to it.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
        const auto checked = run({gateway_path(), "--config", file, "--check-config"});
        EXPECT_EQ(checked, 2) << c.what;
    }
    // Looked at after all the refused runs together, so one byte sent or one connection made by
    // any of them would show. The same pair of checks closes the test, after the runs that follow.
    EXPECT_TRUE(sensor.wire_log().received.empty());
    EXPECT_FALSE(listener.connected());

    const std::string fine = dir.write("fine.toml", head + good);
    EXPECT_EQ(run({gateway_path(), "--config", fine, "--check-config"}), 0);
    // An option without its value is refused with the same status as a faulty file.
    EXPECT_EQ(run({gateway_path(), "--config"}), 2);
    {
        Process version({gateway_path(), "--version"}, dir.file("version.txt"));
        EXPECT_EQ(version.wait(), 0);
        EXPECT_EQ(version.output().rfind("nemlo-gateway ", 0), 0u) << version.output();
    }
    {
        // The library's version is the one loaded: a copy of libnemlo whose
        // file says 1.9.8.7, found first through LD_LIBRARY_PATH.
        Dl_info info{};
        // dladdr() tells which file a function of this process was loaded from, and so which
        // library to copy. Unlike most calls it returns 0 on failure.
        ASSERT_NE(::dladdr(reinterpret_cast<const void*>(&Nemlo_OpenPort), &info), 0);
        // With a null buffer realpath() allocates the result with malloc(), so it is copied into a
        // string and then freed with free().
        char* real = ::realpath(info.dli_fname, nullptr);
        ASSERT_NE(real, nullptr);
        const std::string library = real;
        std::free(real);
        const std::string libs = dir.file("libs");
        std::filesystem::create_directories(libs);
        std::filesystem::copy_file(library, libs + "/libnemlo.so.1.9.8.7");
        // The link carries the name the loader asks for and leads to the file with the long
        // version number. Its target is relative, so it is looked up inside libs itself.
        std::filesystem::create_symlink("libnemlo.so.1.9.8.7", libs + "/libnemlo.so.1");
        // env sets the variable for this one child, so the test process and the runs after it keep
        // their usual library.
        Process version({"/usr/bin/env", "LD_LIBRARY_PATH=" + libs, gateway_path(), "--version"},
                        dir.file("loaded-version.txt"));
        EXPECT_EQ(version.wait(), 0);
        EXPECT_NE(version.output().find("(library 1.9.8.7)"), std::string::npos) << version.output();
    }
    EXPECT_EQ(run({gateway_path(), "--config", dir.file("absent.toml")}), 2);
    EXPECT_TRUE(sensor.wire_log().received.empty());
    EXPECT_FALSE(listener.connected());
}

// The kernel separates the arguments in this file with zero bytes. Turning them into spaces gives
// one readable line that can be searched like any other text.
std::string cmdline(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

// Runs against a broker that demands a password, then looks for that password in every place
// others could read: the command line, the log, and the topics and payloads. The second half does
// the same for a login that fails.
TEST(GatewayBroker, LogsInWithThePasswordFileAndShowsItNowhere) {
    const TempDir dir;
    const std::string secret = "s3cret-Pass-91";
    const std::string users = dir.file("users");
    // -c creates the file and would overwrite an existing one, so the second call, which adds the
    // reader, must do without it.
    ASSERT_EQ(run({"/usr/bin/mosquitto_passwd", "-c", "-b", users, "gw", secret}), 0);
    ASSERT_EQ(run({"/usr/bin/mosquitto_passwd", "-b", users, "reader", "r"}), 0);
    Broker broker("allow_anonymous false\npassword_file " + users);
    // The file ends with a newline, as one written with an editor would. The login works only if
    // the gateway leaves that line end out of the password.
    const std::string password = dir.write("password", secret + "\n");
    SensorServer tank;
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), dir.file("q.db"), {{"tank", tank.path(), "measure_every_ms = 40"}},
                              "username = \"gw\"\npassword_file = \"" + password + "\""));
    Subscriber sub(broker.port(), "#", "", "reader", "r");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait(values_at_least("tank", 3))) << gateway.log();
    // This has to be checked while the gateway is running, since the command line can no longer be
    // read once the process has exited.
    EXPECT_EQ(cmdline(gateway.process().pid()).find(secret), std::string::npos);
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0);
    EXPECT_EQ(gateway.log().find(secret), std::string::npos);
    for (const Message& m : sub.messages()) {
        EXPECT_EQ(m.topic.find(secret), std::string::npos);
        EXPECT_EQ(m.payload.find(secret), std::string::npos);
    }

    // A wrong password is refused by the broker, and said so without it.
    dir.write("password", "wrong-" + secret);
    // Uses the configuration from before; only the contents of the password file have changed, and
    // a new process reads them afresh.
    Gateway refused(dir, config);
    ASSERT_TRUE(eventually([&] { return refused.logged("refused the connection"); })) << refused.log();
    refused.process().signal(SIGTERM);
    EXPECT_EQ(refused.process().wait(), 0);
    // The wrong password contains the right one, so this one search would find either of them in
    // the log.
    EXPECT_EQ(refused.log().find(secret), std::string::npos);
}

// Makes a throwaway certificate authority with one server and one client certificate, publishes
// through a broker that demands the client's, and then tries again without it.
TEST(GatewayBroker, PublishesOverTlsWithAClientCertificate) {
    const TempDir dir;
    auto path = [&](const char* name) { return dir.file(name); };
    const std::string openssl = "/usr/bin/openssl";
    // -nodes leaves the key unencrypted. Otherwise openssl would ask for a passphrase, and there
    // is nobody to type one.
    ASSERT_EQ(run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=nemlo test CA",
                   "-keyout", path("ca.key"), "-out", path("ca.pem")}),
              0);
    for (const std::string who : {"server", "client"}) {
        ASSERT_EQ(run({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                       path((who + ".key").c_str()), "-out", path((who + ".csr").c_str())}),
                  0);
        // A TLS client compares the server's certificate with the address it connects to, and an
        // address needs an IP entry among the alternative names. The common name in the request
        // does not take its place.
        dir.write(who + ".ext", "subjectAltName=IP:127.0.0.1\n");
        ASSERT_EQ(run({openssl, "x509", "-req", "-in", path((who + ".csr").c_str()), "-CA", path("ca.pem"), "-CAkey",
                       path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path((who + ".ext").c_str()),
                       "-out", path((who + ".pem").c_str())}),
                  0);
    }
    // Chosen before the broker is made, because the number has to go into the broker's
    // configuration as its second listener.
    const int plain_port = free_port();
    // TLS for the gateway (a client certificate required), plain for the test's subscriber.
    Broker broker("cafile " + path("ca.pem") + "\ncertfile " + path("server.pem") + "\nkeyfile " + path("server.key") +
                  "\nrequire_certificate true\nlistener " + std::to_string(plain_port) + " 127.0.0.1\n");
    SensorServer tank;
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), dir.file("q.db"), {{"tank", tank.path(), "measure_every_ms = 40"}},
                              "tls_ca = \"" + path("ca.pem") + "\"\ntls_cert = \"" + path("client.pem") +
                                  "\"\ntls_key = \"" + path("client.key") + "\""));
    Subscriber sub(plain_port, "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait(values_at_least("tank", 5))) << gateway.log() << broker.log();
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0);
    EXPECT_TRUE(seq_report(sub.messages(), "tank").gaps.empty());

    // Without the client certificate the broker turns it away.
    const std::string bare = dir.write(
        "bare.toml", config_text(broker.port(), dir.file("q2.db"), {{"tank", tank.path(), "measure_every_ms = 40"}},
                                 "tls_ca = \"" + path("ca.pem") + "\""));
    // Taken after the first gateway has stopped. From here on the count may not grow, since the
    // gateway started next must not get a single value through.
    const std::size_t before = sub.on("nemlo/h1/tank/value").size();
    // It has a queue file of its own, so nothing left from the first run plays a part.
    Gateway bare_gateway(dir, bare);
    // That something does not happen cannot be waited for, so the gateway gets a fixed time in
    // which it could have connected.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(bare_gateway.logged("connected to the broker")) << bare_gateway.log();
    bare_gateway.process().signal(SIGTERM);
    EXPECT_EQ(bare_gateway.process().wait(), 0);
    EXPECT_EQ(sub.on("nemlo/h1/tank/value").size(), before);
}

}  // namespace

// The publisher in this process against a stand-in broker that acknowledges
// late, never, or only some messages: a value may leave the queue only when
// the broker acknowledged a PUBLISH that carried it.
namespace delivery {

using nemlo::gateway::DurableQueue;
using nemlo::gateway::NewValue;
using nemlo::gateway::Publisher;
using nemlo::gateway::PublisherOptions;

// The times are short so that several reports and reconnects fit into one test: a report each 300
// ms, at most a second between attempts, and two seconds for a connection. The topics come out as
// nemlo/h1/ followed by the sensor's name.
PublisherOptions options_for(const FakeBroker& broker) {
    PublisherOptions o;
    o.broker.host = "127.0.0.1";
    o.broker.port = broker.port();
    o.broker.keepalive_s = 10;
    o.topics = {"nemlo", "h1"};
    o.report_every = 300ms;
    o.reconnect_max_s = 1;
    o.connect_timeout = 2s;
    return o;
}

// Puts n values into the queue in batches of at most 5000: 65700 values make thirteen full batches
// and one of 700. The publisher is told once, after the last batch. It may be null when none is
// running yet, and an empty push adds nothing.
void push(DurableQueue& queue, Publisher* publisher, const std::string& sensor, std::size_t n) {
    std::vector<NewValue> values;
    for (std::size_t i = 0; i < n; ++i) values.push_back({sensor, "t", static_cast<std::uint32_t>(i)});
    for (std::size_t at = 0; at < values.size(); at += 5000) {
        const std::size_t end = std::min(values.size(), at + 5000);
        queue.push(
            std::vector<NewValue>(values.begin() + static_cast<long>(at), values.begin() + static_cast<long>(end)));
    }
    if (publisher) publisher->notify();
}

// Counts the messages whose topic ends in /value, repeats included. The length is tested first,
// since subtracting 6 from a shorter size would wrap round to a huge number.
std::size_t value_publishes(const std::vector<FakeBroker::Publish>& all) {
    std::size_t n = 0;
    for (const auto& p : all) n += p.topic.size() > 6 && p.topic.compare(p.topic.size() - 6, 6, "/value") == 0;
    return n;
}

// Every value still queued is one the broker never acknowledged, and every
// value gone was acknowledged in some PUBLISH that carried it.
void expect_queue_matches_acks(DurableQueue& queue, const FakeBroker& broker, const std::string& sensor,
                               std::int64_t taken) {
    // A set, because a value may be sent more than once. One acknowledged copy is enough for it to
    // be allowed to leave the queue.
    std::set<std::int64_t> acked;
    for (const auto& p : broker.publishes()) {
        if (p.acked && p.topic == "nemlo/h1/" + sensor + "/value") acked.insert(seq_of(p.payload));
    }
    std::set<std::int64_t> queued;
    for (const auto& v : queue.after(0, 1000000)) queued.insert(v.seq);
    for (std::int64_t seq = 1; seq <= taken; ++seq) {
        // Exactly one of the two must hold for each seq. A value acknowledged but still queued
        // fails, and so does one that is neither, which would be lost. Callers wait a little
        // first, because removal from the queue follows the acknowledgement with some delay.
        EXPECT_NE(acked.count(seq) > 0, queued.count(seq) > 0)
            << "seq " << seq << (acked.count(seq) ? " acknowledged but still queued" : " gone unacknowledged");
    }
}

struct Case {
    const char* name;
    std::size_t values;
    // Connection 1 and the connections after it.
    FakeBroker::Policy first, later;
    bool release_reversed;  // then release what connection 1 held, newest first
    bool drop;              // then drop connection 1
    std::size_t left;       // values that stay queued: their messages were never acknowledged
};

TEST(GatewayDelivery, AValueLeavesTheQueueOnlyOnTheAckOfItsOwnMessage) {
    // A policy returns true for a message to be acknowledged at once and false for one to be held
    // back. fresh_only tells a new message from a repeated one by the DUP flag.
    const auto none = [](const FakeBroker::Publish&) { return false; };
    const auto all = [](const FakeBroker::Publish&) { return true; };
    const auto fresh_only = [](const FakeBroker::Publish& p) { return !p.dup; };
    const auto not_status = [](const FakeBroker::Publish& p) { return p.topic != "nemlo/h1/status"; };
    // In the third case the repeated 64 are never acknowledged, so no room opens for the other 36
    // and all 100 stay queued. In the fourth the withheld status must not stop the values, so the
    // queue still empties.
    const std::vector<Case> cases = {
        {"late acks, newest first", 100, none, all, true, false, 0},
        {"none acked, then a reconnect that acks", 100, none, all, false, true, 0},
        // The 64 in flight unacknowledged: none leaves the queue before a
        // new connection, which comes only after the back-off.
        {"none acked, then a reconnect that acks new messages only", 100, none, fresh_only, false, true, 100},
        {"online withheld, values acked", 100, not_status, not_status, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        FakeBroker broker;
        broker.set_policy(c.first);
        DurableQueue queue(dir.file("q.db"), 1000000);
        Publisher publisher(queue, options_for(broker));
        publisher.start();
        push(queue, &publisher, "tank", c.values);
        // With no acknowledgements coming, no more than 64 messages are in flight at once. Of 100
        // values only 64 can then arrive, and waiting for all of them would never end.
        const std::size_t window = std::min<std::size_t>(c.values, 64);
        ASSERT_TRUE(broker.wait([&](const auto& p) { return value_publishes(p) >= window; }));
        // Nothing the broker has not acknowledged is gone.
        std::this_thread::sleep_for(200ms);
        expect_queue_matches_acks(queue, broker, "tank", static_cast<std::int64_t>(c.values));
        // The new policy has to be in place before the connection is dropped; otherwise messages
        // sent again after a quick reconnect could still meet the old one.
        broker.set_policy(c.later);
        if (c.release_reversed) broker.release_held(true);
        if (c.drop) broker.drop();
        // What the broker acknowledged leaves the queue; nothing else does.
        EXPECT_TRUE(eventually([&] { return queue.size() <= c.left; })) << queue.size();
        // The wait above ends as soon as the queue is small enough. This pause gives a removal too
        // many the time to happen, so that the exact comparison can catch it.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(queue.size(), c.left);
        expect_queue_matches_acks(queue, broker, "tank", static_cast<std::int64_t>(c.values));
        // Stopping must not clear out what is still unacknowledged, so the match is checked once
        // more afterwards.
        publisher.stop(0ms);
        expect_queue_matches_acks(queue, broker, "tank", static_cast<std::int64_t>(c.values));
    }
}

// 16-bit packet ids come round after 65535 publishes: an id reused for a new
// message must not be taken for the old one's acknowledgement.
TEST(GatewayDelivery, PacketIdsComingRoundAcknowledgeNothingEarly) {
    const TempDir dir;
    FakeBroker broker;
    // Every message is acknowledged but a value sent under packet id 1.
    broker.set_policy([](const FakeBroker::Publish& p) { return !(p.mid == 1 && p.topic == "nemlo/h1/tank/value"); });
    DurableQueue queue(dir.file("q.db"), 1000000);
    Publisher publisher(queue, options_for(broker));
    publisher.start();
    // This is 165 more than 65535, so the ids run out and start over, and low ids are given to new
    // values while the test is running.
    const std::size_t n = 65700;
    push(queue, &publisher, "tank", n);
    // Waits for this many value messages on the wire, with two minutes allowed because each one
    // has to be sent and acknowledged.
    ASSERT_TRUE(broker.wait([&](const auto& p) { return value_publishes(p) >= n; }, 120000ms));
    ASSERT_TRUE(eventually([&] { return queue.size() <= 1; }, 10000ms)) << queue.size();
    std::this_thread::sleep_for(200ms);
    // The count alone would not show which value stayed behind. This comparison makes sure it is
    // the one that was held back.
    expect_queue_matches_acks(queue, broker, "tank", static_cast<std::int64_t>(n));
    EXPECT_EQ(queue.size(), 1u);
    publisher.stop(0ms);
}

// A stop that comes while a connection is coming up (the CONNACK on its
// way): the stop ends, and a connection that came up in the meantime is
// told "offline" before it is closed, so the broker does not keep the
// retained "online" of a gateway that has gone. Rounds with the CONNACK
// sent a little before, with or after the stop.
TEST(GatewayDelivery, AStopWhileTheConnectionComesUpEndsAndLeavesOffline) {
    constexpr int kRounds = 40;
    int came_up = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const TempDir dir;
        FakeBroker broker;
        broker.hold_connack();
        DurableQueue queue(dir.file("q.db"), 1000);
        testing::internal::CaptureStderr();
        Publisher publisher(queue, options_for(broker));
        publisher.start();
        ASSERT_TRUE(eventually([&] { return broker.connack_held(); }));
        auto stopped = std::async(std::launch::async, [&] { publisher.stop(1000ms); });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 25));
        broker.release_connack();
        const bool ended = stopped.wait_for(10s) == std::future_status::ready;
        const std::string log = testing::internal::GetCapturedStderr();
        // A stop that never ends cannot be joined: end the test here.
        if (!ended) {
            ADD_FAILURE() << "stop() did not end\n" << log;
            std::_Exit(1);
        }
        std::string last_status;
        for (const auto& p : broker.publishes()) {
            if (p.topic == "nemlo/h1/status") last_status = p.payload;
        }
        if (!last_status.empty()) {
            ++came_up;
            EXPECT_EQ(last_status, "offline") << log;
        }
    }
    std::printf("%d of %d connections came up before the stop ended them\n", came_up, kRounds);
}

// The broker away at start, then refusing, then answering garbage: the
// publisher keeps trying, says why, and delivers once the broker accepts.
TEST(GatewayDelivery, ConnectsWheneverTheBrokerBecomesReachable) {
    // The three starts differ in how the broker treats the first connections it gets and in the
    // reason the log must give. They share the time before that, when nothing is listening.
    struct Start {
        const char* name;
        std::function<void(FakeBroker&)> before;  // on a broker not yet listening
        const char* logged;
    };
    const std::vector<Start> starts = {
        {"down at start", [](FakeBroker&) {}, "Connection refused"},
        {"refused twice", [](FakeBroker& b) { b.refuse(5, 2); }, "refused the connection"},
        {"a protocol error", [](FakeBroker& b) { b.garble_next(); }, "cannot connect to the broker"},
    };
    for (const Start& s : starts) {
        SCOPED_TRACE(s.name);
        const TempDir dir;
        FakeBroker broker(false);
        s.before(broker);
        DurableQueue queue(dir.file("q.db"), 1000);
        // Capturing has to begin before the publisher starts, or its first messages would go to
        // the real error output.
        testing::internal::CaptureStderr();
        Publisher publisher(queue, options_for(broker));
        publisher.start();
        push(queue, &publisher, "tank", 10);
        // Long enough for several attempts to fail and, with a report every 300 ms, for the log to
        // say that there is no connection.
        std::this_thread::sleep_for(1500ms);
        broker.listen();
        const bool delivered = eventually([&] { return queue.size() == 0; });
        // The publisher is stopped before the captured log is fetched, so its last messages are in
        // it.
        publisher.stop(1000ms);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(delivered) << log;
        EXPECT_NE(log.find(s.logged), std::string::npos) << log;
        EXPECT_NE(log.find("not connected for"), std::string::npos) << log;
        EXPECT_NE(log.find("connected to the broker 127.0.0.1:" + std::to_string(broker.port())), std::string::npos)
            << log;
    }
}

// A message the client refuses (here a topic that is not UTF-8 MQTT allows)
// is set aside; the values behind it go out.
TEST(GatewayDelivery, AMessageTheClientRefusesIsSetAsideAndTheRestFlows) {
    const TempDir dir;
    FakeBroker broker;
    DurableQueue queue(dir.file("q.db"), 1000);
    testing::internal::CaptureStderr();
    Publisher publisher(queue, options_for(broker));
    // The two bad names go in before the good values and before the publisher starts, so they
    // stand at the head of the queue, where a publisher that got stuck on them would hold up
    // everything else.
    queue.push("bad\xC2\x85name", "t", 1);
    queue.push("bad\xEF\xBF\xBFname", "t", 2);
    push(queue, nullptr, "tank", 20);
    publisher.start();
    // The queue becoming empty covers both kinds: the good values leave by acknowledgement, and
    // the two refused ones must be taken out without ever having been sent.
    const bool drained = eventually([&] { return queue.size() == 0; }, 10000ms);
    publisher.stop(1000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(drained) << queue.size() << "\n" << log;
    EXPECT_EQ(publisher.counters().set_aside, 2u);
    EXPECT_NE(log.find("set it aside"), std::string::npos) << log;
    // A set, so that a value sent twice counts once and 20 really means 20 different values.
    std::set<std::int64_t> seqs;
    for (const auto& p : broker.publishes()) {
        if (p.topic == "nemlo/h1/tank/value") seqs.insert(seq_of(p.payload));
    }
    EXPECT_EQ(seqs.size(), 20u);
}

// Per sensor, the seqs of its values the broker acknowledged.
std::map<std::string, std::set<std::int64_t>> acked_seqs(const FakeBroker& broker) {
    std::map<std::string, std::set<std::int64_t>> out;
    const std::regex value_topic("nemlo/h1/(.+)/value");
    std::smatch m;
    for (const auto& p : broker.publishes()) {
        if (p.acked && std::regex_match(p.topic, m, value_topic)) out[m[1]].insert(seq_of(p.payload));
    }
    return out;
}

// A broker that closes the connection on one message (an ACL that
// disconnects, a packet above its maximum, with no reason code over MQTT
// 3.1.1): that message alone is set aside, every other goes on.
TEST(GatewayDelivery, AMessageTheBrokerClosesTheConnectionOnIsSetAsideAndNothingElse) {
    const std::vector<std::string> sensors = {"tank", "pump", "well"};
    constexpr std::int64_t kValues = 40;
    struct Poison {
        const char* name;
        FakeBroker::Policy matches;
        bool status;  // a status record of pump is sent among the values
        bool value;   // what is set aside is tank's value 7
        const char* logged;
    };
    const std::vector<Poison> poisons = {
        {"a value among many in flight",
         [](const FakeBroker::Publish& p) { return p.topic == "nemlo/h1/tank/value" && seq_of(p.payload) == 7; }, false,
         true, "sensor tank: the broker refused 1 values (the broker closed the connection each time it was sent)"},
        {"a status record",
         [](const FakeBroker::Publish& p) { return p.payload.find("\"reason\":\"poison\"") != std::string::npos; },
         true, false, "closed the connection twice in a row on the record nemlo/h1/pump/status"},
    };
    for (const Poison& c : poisons) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        FakeBroker broker;
        broker.close_on(c.matches);
        DurableQueue queue(dir.file("q.db"), 10000);
        testing::internal::CaptureStderr();
        PublisherOptions options = options_for(broker);
        options.reconnect_min_s = 0;
        Publisher publisher(queue, options);
        publisher.start();
        if (c.status) {
            publisher.event(
                nemlo::gateway::SensorEvent::status("pump", "t", nemlo::gateway::SensorState::kSilent, "poison", 0));
        }
        for (const std::string& sensor : sensors) push(queue, &publisher, sensor, kValues);
        const bool drained = eventually([&] { return queue.size() == 0; });
        // The set-aside value's status comes after it.
        const bool reported = !c.value || broker.wait([](const auto& all) {
            for (const auto& p : all) {
                if (p.topic == "nemlo/h1/tank/status" && p.acked &&
                    p.payload.find("\"state\":\"refused\"") != std::string::npos &&
                    p.payload.find("\"dropped\":1}") != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
        publisher.stop(1000ms);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(drained) << queue.size() << "\n" << log;
        EXPECT_TRUE(reported) << log;
        EXPECT_EQ(publisher.counters().set_aside, 1u) << log;
        EXPECT_EQ(occurrences(log, c.logged), 1u) << log;
        // Closed on among others perhaps, then twice alone in flight, and
        // never again.
        std::size_t closes = 0;
        for (const auto& p : broker.publishes()) closes += p.closed_on;
        EXPECT_GE(closes, 2u) << log;
        EXPECT_LE(closes, 3u) << log;
        const auto acked = acked_seqs(broker);
        for (const std::string& sensor : sensors) {
            SCOPED_TRACE(sensor);
            const auto it = acked.find(sensor);
            ASSERT_NE(it, acked.end());
            for (std::int64_t seq = 1; seq <= kValues; ++seq) {
                const bool aside = c.value && sensor == "tank" && seq == 7;
                EXPECT_EQ(it->second.count(seq), aside ? 0u : 1u) << "seq " << seq;
            }
        }
    }
}

// A broker (or a network) that closes the connection now and then, on
// whatever message comes: nothing is set aside, nothing lost.
TEST(GatewayDelivery, ClosesAtRandomSetNothingAsideAndLoseNothing) {
    const TempDir dir;
    FakeBroker broker;
    // After every N-th message, N drawn anew from 3..12 each time (a message
    // is never the one closed on twice in a row: "online" and it come first).
    broker.close_on([rng = std::mt19937(20270101), n = 0, next = 5](const FakeBroker::Publish&) mutable {
        if (++n < next) return false;
        n = 0;
        next = std::uniform_int_distribution<int>(3, 12)(rng);
        return true;
    });
    DurableQueue queue(dir.file("q.db"), 10000);
    testing::internal::CaptureStderr();
    PublisherOptions options = options_for(broker);
    options.reconnect_min_s = 0;
    Publisher publisher(queue, options);
    publisher.start();
    const std::vector<std::string> sensors = {"tank", "pump", "well"};
    constexpr std::int64_t kValues = 100;
    for (const std::string& sensor : sensors) push(queue, &publisher, sensor, kValues);
    const bool drained = eventually([&] { return queue.size() == 0; }, 60000ms);
    publisher.stop(1000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(drained) << queue.size() << "\n" << log;
    EXPECT_EQ(publisher.counters().set_aside, 0u) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_GE(broker.connects(), 10);
    const auto acked = acked_seqs(broker);
    for (const std::string& sensor : sensors) {
        const auto it = acked.find(sensor);
        ASSERT_NE(it, acked.end()) << sensor;
        EXPECT_EQ(it->second.size(), static_cast<std::size_t>(kValues)) << sensor;
    }
}

// A gateway with many sensors holds many descriptors, and the broker's
// socket lands where select() cannot watch it (from 1024 on).
TEST(GatewayDelivery, DeliversWhileTheBrokersSocketIsNumberedAbove1023) {
    constexpr int kFirstFree = 1100;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlim_t wanted = kFirstFree + 200;
    if (before.rlim_cur < wanted) {
        if (before.rlim_max < wanted) GTEST_SKIP() << "at most " << before.rlim_max << " descriptors here";
        rlimit raised = before;
        raised.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    const TempDir dir;
    FakeBroker broker;
    DurableQueue queue(dir.file("q.db"), 1000);
    testing::internal::CaptureStderr();
    Publisher publisher(queue, options_for(broker));
    // Every number below kFirstFree taken: the client's socket comes after.
    std::vector<int> taken;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (fd >= kFirstFree) {
            ::close(fd);
            break;
        }
        taken.push_back(fd);
    }
    publisher.start();
    push(queue, &publisher, "tank", 200);
    const bool drained = eventually([&] { return queue.size() == 0; });
    publisher.stop(1000ms);
    for (const int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(drained) << queue.size() << "\n" << log;
    std::set<std::int64_t> seqs;
    for (const auto& p : broker.publishes()) {
        if (p.topic == "nemlo/h1/tank/value") seqs.insert(seq_of(p.payload));
    }
    EXPECT_EQ(seqs.size(), 200u);
    EXPECT_EQ(log.find("lost the broker"), std::string::npos) << log;
}

}  // namespace delivery

// The gateway as a program against the stand-in broker: what it refuses
// at start, a second gateway on its queue, files that would block a reload,
// a disk that fills.
namespace program {

using nemlo::gateway_test::FakeBroker;

TEST(GatewayProgram, ASecondGatewayOnTheSameQueueRefusesToStart) {
    const TempDir dir;
    FakeBroker broker;
    SensorServer tank;
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), dir.file("q.db"), {{"tank", tank.path(), "measure_every_ms = 50"}}));
    Gateway first(dir, config);
    // Once the first gateway has connected it is fully up and holds the queue, so there is no race
    // about which of the two comes first.
    ASSERT_TRUE(eventually([&] { return first.logged("connected to the broker"); })) << first.log();
    Gateway second(dir, config);
    // Status 1, unlike the 2 of a faulty configuration: the file itself is fine, and the same
    // start would work if the other gateway were gone.
    EXPECT_EQ(second.process().wait(), 1);
    EXPECT_TRUE(second.logged("is in use by another gateway (pid " + std::to_string(first.process().pid()) + ")"))
        << second.log();
    // The failed start must do no harm to the gateway that was there first.
    EXPECT_TRUE(first.process().running());
    first.process().signal(SIGTERM);
    EXPECT_EQ(first.process().wait(), 0);
}

// Started while the broker is down, the gateway says so and publishes once
// it comes up.
TEST(GatewayProgram, PublishesOnceABrokerDownAtStartComesUp) {
    const TempDir dir;
    FakeBroker broker(false);
    SensorServer tank;
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), dir.file("q.db"), {{"tank", tank.path(), "measure_every_ms = 50"}}));
    Gateway gateway(dir, config);
    ASSERT_TRUE(eventually([&] { return gateway.logged("not connected for"); })) << gateway.log();
    EXPECT_TRUE(gateway.logged("Connection refused")) << gateway.log();
    broker.listen();
    ASSERT_TRUE(broker.wait([](const auto& all) {
        std::size_t n = 0;
        for (const auto& p : all) n += p.topic == "nemlo/h1/tank/value";
        return n >= 3;
    })) << gateway.log();
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0);
}

// --check-config and the start refuse alike what would stop publishing.
TEST(GatewayProgram, TopicsTheBrokerWouldRefuseAreRefusedByCheckAndStartAlike) {
    const TempDir dir;
    const int port = free_port();
    struct Bad {
        const char* what;
        std::string config;
        const char* reason;
    };
    // The port is never opened, because each configuration that uses it is refused before that.
    const std::string sensor = "port = \"/dev/ttyS0\"\nstream = true\n";
    const Bad cases[] = {
        {"C1 control", "[broker]\nhost = \"127.0.0.1\"\n[[sensor]]\nname = \"bad\\u0085name\"\n" + sensor,
         "control character U+0085"},
        {"noncharacter", "[broker]\nhost = \"127.0.0.1\"\n[[sensor]]\nname = \"bad\\uFDD0name\"\n" + sensor,
         "noncharacter U+FDD0"},
        {"$SYS prefix", "[broker]\nhost = \"127.0.0.1\"\ntopic_prefix = \"$SYS\"\n", "begins with '$'"},
        {"host with a control character", "[broker]\nhost = \"h\\u0007\"\n", "broker.host must be a host"},
    };
    (void)port;
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.write("bad.toml", c.config);
        for (const bool check : {true, false}) {
            std::vector<std::string> argv{gateway_path(), "--config", file, "--host-name", "h1"};
            if (check) argv.push_back("--check-config");
            Process p(argv, dir.file("out"));
            EXPECT_EQ(p.wait(), 2) << p.output();
            EXPECT_NE(p.output().find(c.reason), std::string::npos) << p.output();
        }
    }
    // The host's level too, long as it may be.
    const std::string ok = dir.write("ok.toml", "[broker]\nhost = \"127.0.0.1\"\n");
    // MQTT gives the length of a topic in two bytes, so 65535 is the limit and a host name of
    // 70000 bytes can never fit. The output is cut to 300 characters in the failure messages, as
    // it may repeat the whole name.
    Process p({gateway_path(), "--config", ok, "--check-config", "--host-name", std::string(70000, 'h')},
              dir.file("out2"));
    EXPECT_EQ(p.wait(), 2) << p.output().substr(0, 300);
    EXPECT_NE(p.output().find("longer than MQTT's 65535 bytes"), std::string::npos) << p.output().substr(0, 300);
}

// A reload that names a FIFO, a device or a directory as the password file
// is refused at once; the gateway still stops on SIGTERM.
TEST(GatewayProgram, AReloadNeverWaitsOnAFileOrDies) {
    const TempDir dir;
    FakeBroker broker;
    SensorServer tank;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string queue = dir.file("q.db");
    const std::string config =
        dir.write("g.toml", config_text(broker.port(), queue, {{"tank", tank.path(), "measure_every_ms = 50"}}));
    Gateway gateway(dir, config);
    ASSERT_TRUE(eventually([&] { return gateway.logged("connected to the broker"); })) << gateway.log();
    int refusals = 0;
    // Each of the three would trap a simple read in its own way: opening a FIFO waits for a
    // writer, /dev/zero never comes to an end, and a directory cannot be read as a file.
    for (const std::string& password : {fifo, std::string("/dev/zero"), dir.path()}) {
        dir.write("g.toml", config_text(broker.port(), queue, {{"tank", tank.path(), "measure_every_ms = 50"}},
                                        "username = \"u\"\npassword_file = \"" + password + "\""));
        gateway.process().signal(SIGHUP);
        ++refusals;
        ASSERT_TRUE(eventually([&] {
            // Counts how often the refusal has been logged; moving at one past each match keeps
            // the search from finding the same one again. The second and third rounds need two and
            // three refusals, so a line from an earlier round is not taken for the new one.
            std::size_t n = 0, at = 0;
            const std::string log = gateway.log();
            while ((at = log.find("reload refused", at)) != std::string::npos) ++n, ++at;
            return n >= static_cast<std::size_t>(refusals);
        })) << gateway.log();
    }
    EXPECT_TRUE(gateway.logged("it is not a regular file")) << gateway.log();
    EXPECT_TRUE(gateway.logged("it is a directory")) << gateway.log();
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0) << gateway.log();
}

// A disk that fills under the gateway (here a file-size limit): it keeps
// running, says why with the file's name, publishes the values it could not
// store as dropped, and stops cleanly.
TEST(GatewayProgram, AFullDiskIsSurvivedAndReported) {
    const TempDir dir;
    FakeBroker broker;
    SensorServer tank;
    const std::string queue = dir.file("q.db");
    const std::string config =
        dir.write("g.toml", config_text(broker.port(), queue, {{"tank", tank.path(), "measure_every_ms = 5"}}));
    const std::string output = dir.file("gateway.log");
    // A write past the limit normally kills the process with SIGXFSZ. Ignoring the signal carries
    // over exec, so the write fails with an error instead. The limit counts blocks of 512 bytes,
    // so 256 of them are 128 KiB. exec puts the gateway in the shell's place, so the signals sent
    // below reach it directly.
    Process gateway({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 256; exec \"$0\" --config \"$1\" --host-name h1",
                     gateway_path(), config},
                    output);
    // Reads the whole file again on each call, since the gateway keeps adding to it.
    const auto logged = [&](const std::string& text) { return read_file(output).find(text) != std::string::npos; };
    ASSERT_TRUE(eventually([&] { return logged("cannot store values"); }, 60000ms)) << read_file(output);
    EXPECT_TRUE(logged(queue)) << read_file(output);
    // Both parts have to be in the same payload: a dropped status with another reason would not
    // show that the failed store was reported.
    ASSERT_TRUE(broker.wait([](const auto& all) {
        for (const auto& p : all) {
            if (p.topic == "nemlo/h1/tank/status" && p.payload.find("\"state\":\"dropped\"") != std::string::npos &&
                p.payload.find("not stored") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << read_file(output);
    EXPECT_TRUE(gateway.running());
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait(), 0) << read_file(output);
}

// A backlog queued while the broker is away, then the queue's disk filled
// (a tmpfs, filled up by another file): once the broker is back the whole
// backlog goes out, not one window of it, although every removal of an
// acknowledged value fails for want of room; the log says the removals fail
// and delivery goes on. Mounting needs root: as another user the full disk
// by RLIMIT_FSIZE above is what runs.
TEST(GatewayProgram, ABacklogOnAFullDiskIsDeliveredWhileRemovalsFail) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const TempDir dir;
    const std::string disk = dir.file("disk");
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    if (run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=16m", "nemlo-test", disk}) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (a container without the right)";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { run({"/usr/bin/umount", "-l", path}); }
    } unmount{disk};
    FakeBroker broker(false);
    nemlo::sim::SensorConfig fast;
    fast.stream_interval = std::chrono::milliseconds(1);
    SensorServer flow(fast);
    const std::string queue = disk + "/q.db";
    std::string text = config_text(broker.port(), queue, {{"flow", flow.path(), "stream = true"}});
    // No reserve: this disk is all the queue's, to be filled.
    text.insert(text.find("\n", text.find("[queue]") + 8) + 1, "min_free_bytes = 0\n");
    const std::string config = dir.write("g.toml", text);
    Gateway gateway(dir, config);
    ASSERT_TRUE(flow.wait_for_sent(3000 * 2, 60000ms));
    {
        // The rest of the disk taken by another file.
        const int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(65536, 'x');
        for (int i = 0; i < 1024 && ::write(fd, chunk.data(), chunk.size()) > 0; ++i) {
        }
        for (int i = 0; i < 1024 && ::write(fd, chunk.data(), 512) > 0; ++i) {
        }
        ::close(fd);
    }
    ASSERT_TRUE(eventually([&] { return gateway.logged("cannot store values"); }, 60000ms)) << gateway.log();
    broker.listen();
    const auto acked = [&] {
        std::set<std::int64_t> seqs;
        for (const auto& p : broker.publishes()) {
            if (p.acked && p.topic == "nemlo/h1/flow/value") seqs.insert(seq_of(p.payload));
        }
        return seqs.size();
    };
    // Many windows of 64 past the first, while nothing can be removed; then
    // until no more come.
    ASSERT_TRUE(eventually([&] { return acked() >= 640; }, 60000ms)) << acked() << "\n" << gateway.log();
    std::size_t seen = 0;
    for (int i = 0; i < 120 && acked() != seen; ++i) {
        seen = acked();
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(gateway.logged("acknowledged values from the queue")) << gateway.log();
    EXPECT_TRUE(gateway.logged("delivery goes on")) << gateway.log();
    // The removals' fault is not logged at every round.
    const std::string log = gateway.log();
    std::size_t lines = 0;
    for (std::size_t at = log.find("cannot remove acknowledged values"); at != std::string::npos;
         at = log.find("cannot remove acknowledged values", at + 1)) {
        ++lines;
    }
    EXPECT_LE(lines, 4u) << log;
    gateway.process().signal(SIGTERM);
    EXPECT_EQ(gateway.process().wait(), 0) << gateway.log();
    // Every value the queue still holds (none could be removed) was
    // delivered and acknowledged.
    ASSERT_EQ(::unlink((disk + "/filler").c_str()), 0);
    nemlo::gateway::DurableQueue left(queue, 1000000);
    std::set<std::int64_t> delivered;
    for (const auto& p : broker.publishes()) {
        if (p.acked && p.topic == "nemlo/h1/flow/value") delivered.insert(seq_of(p.payload));
    }
    const auto pending = left.after(0, 1000000);
    ASSERT_GT(pending.size(), 640u);
    std::size_t missing = 0;
    for (const auto& v : pending) missing += delivered.count(v.seq) == 0;
    EXPECT_EQ(missing, 0u) << pending.size() << " queued";
    ::testing::Test::RecordProperty("delivered", static_cast<int>(delivered.size()));
}

// The gateway started with its descriptors taken up to 1100 (as many
// sensors and their workers take them): its broker socket is numbered above
// 1023, where select() cannot watch it, and it still delivers.
TEST(GatewayProgram, DeliversWithItsBrokerSocketNumberedAbove1023) {
    constexpr int kFirstFree = 1100;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlim_t wanted = kFirstFree + 200;
    if (before.rlim_max < wanted) GTEST_SKIP() << "at most " << before.rlim_max << " descriptors here";
    const TempDir dir;
    FakeBroker broker;
    SensorServer tank;
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), dir.file("q.db"), {{"tank", tank.path(), "measure_every_ms = 50"}}));
    // The gateway inherits the limit.
    rlimit raised = before;
    raised.rlim_cur = std::max(before.rlim_cur, wanted);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    auto gateway = std::make_unique<Gateway>(dir, config, std::vector<std::string>{}, kFirstFree);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(broker.wait([](const auto& all) {
        std::size_t n = 0;
        for (const auto& p : all) n += p.acked && p.topic == "nemlo/h1/tank/value";
        return n >= 20;
    })) << gateway->log();
    // Its sockets are all numbered from kFirstFree on.
    std::size_t sockets = 0;
    const std::string fds = "/proc/" + std::to_string(gateway->pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target.string().rfind("socket:", 0) != 0) continue;
        ++sockets;
        EXPECT_GE(std::stoi(entry.path().filename().string()), kFirstFree);
    }
    EXPECT_GE(sockets, 1u);
    EXPECT_FALSE(gateway->logged("lost the broker")) << gateway->log();
    gateway->process().signal(SIGTERM);
    EXPECT_EQ(gateway->process().wait(), 0) << gateway->log();
}

// The gateway against a broker that closes the connection on one value of
// one sensor: that value is set aside and reported, every sensor goes on.
TEST(GatewayProgram, AValueTheBrokerClosesTheConnectionOnIsReportedAndTheSensorsGoOn) {
    const TempDir dir;
    FakeBroker broker;
    broker.close_on(
        [](const FakeBroker::Publish& p) { return p.topic == "nemlo/h1/tank/value" && seq_of(p.payload) == 5; });
    SensorServer tank, pump;
    const std::string queue = dir.file("q.db");
    const std::string config = dir.write("g.toml", config_text(broker.port(), queue,
                                                               {{"tank", tank.path(), "measure_every_ms = 50"},
                                                                {"pump", pump.path(), "measure_every_ms = 50"}}));
    Gateway gateway(dir, config);
    const auto acked = [](const std::vector<FakeBroker::Publish>& all, const std::string& sensor) {
        std::set<std::int64_t> seqs;
        for (const auto& p : all) {
            if (p.acked && p.topic == "nemlo/h1/" + sensor + "/value") seqs.insert(seq_of(p.payload));
        }
        return seqs;
    };
    ASSERT_TRUE(broker.wait([&](const auto& all) {
        const bool reported = std::any_of(all.begin(), all.end(), [](const FakeBroker::Publish& p) {
            return p.acked && p.topic == "nemlo/h1/tank/status" &&
                   p.payload.find("\"state\":\"refused\"") != std::string::npos &&
                   p.payload.find("\"dropped\":1}") != std::string::npos;
        });
        return reported && acked(all, "tank").size() >= 20 && acked(all, "pump").size() >= 20;
    })) << gateway.log();
    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(), 0) << gateway.log();
    const std::string log = gateway.log();
    EXPECT_EQ(occurrences(log,
                          "sensor tank: the broker refused 1 values (the broker closed the connection each time "
                          "it was sent)"),
              1u)
        << log;
    // Every value but that one was taken, none twice set aside.
    nemlo::gateway::DurableQueue left(queue, 10);
    EXPECT_EQ(left.size(), 0u) << log;
    const auto all = broker.publishes();
    const auto tank_seqs = acked(all, "tank");
    const auto pump_seqs = acked(all, "pump");
    for (std::int64_t seq = 1; seq <= left.last_seq("tank"); ++seq)
        EXPECT_EQ(tank_seqs.count(seq), seq == 5 ? 0u : 1u) << seq;
    for (std::int64_t seq = 1; seq <= left.last_seq("pump"); ++seq) EXPECT_EQ(pump_seqs.count(seq), 1u) << seq;
}

// What 16 sensors deliver in a minute against a broker that closes the
// connection on one of their values (a measurement, not run by default:
// --gtest_also_run_disabled_tests).
TEST(GatewayProgram, DISABLED_ValuesDeliveredInAMinuteWithOneValueClosedOn) {
    const TempDir dir;
    FakeBroker broker;
    broker.close_on(
        [](const FakeBroker::Publish& p) { return p.topic == "nemlo/h1/s3/value" && seq_of(p.payload) == 5; });
    std::vector<std::unique_ptr<SensorServer>> servers;
    std::vector<SensorLine> lines;
    for (int i = 0; i < 16; ++i) {
        servers.push_back(std::make_unique<SensorServer>());
        lines.push_back({"s" + std::to_string(i), servers.back()->path(), "measure_every_ms = 400"});
    }
    const std::string queue = dir.file("q.db");
    Gateway gateway(dir, dir.write("g.toml", config_text(broker.port(), queue, lines)));
    std::this_thread::sleep_for(60s);
    gateway.process().signal(SIGKILL);
    gateway.process().wait();
    std::set<std::pair<std::string, std::int64_t>> delivered;
    const std::regex value_topic("nemlo/h1/(.+)/value");
    std::smatch m;
    for (const auto& p : broker.publishes()) {
        if (p.acked && std::regex_match(p.topic, m, value_topic)) delivered.insert({m[1], seq_of(p.payload)});
    }
    nemlo::gateway::DurableQueue left(queue, 100000);
    std::int64_t taken = 0;
    for (const SensorLine& l : lines) taken += left.last_seq(l.name);
    std::printf("delivered %zu of %lld values taken, %d connections, %zu closed on\n", delivered.size(),
                static_cast<long long>(taken), broker.connects(), [&] {
                    std::size_t n = 0;
                    for (const auto& p : broker.publishes()) n += p.closed_on;
                    return n;
                }());
}

}  // namespace program

namespace delivery {

// Walking the directory takes a descriptor of its own. It adds one to each count alike, so it
// cancels out when two counts are compared.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1u : 0u;
    return n;
}

// A TLS handshake that fails (here against a broker that speaks no TLS) is
// one more failed attempt, never the end of trying.
TEST(GatewayDelivery, ATlsFailureDoesNotEndReconnecting) {
    const TempDir dir;
    // The certificate signs nothing here. It is needed because TLS is switched on by naming an
    // authority, and that file has to load before a handshake can even begin.
    ASSERT_EQ(
        run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=nemlo test CA", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem")}),
        0);
    FakeBroker broker;
    DurableQueue queue(dir.file("q.db"), 1000);
    PublisherOptions options = options_for(broker);
    options.broker.tls_ca = dir.file("ca.pem");
    options.connect_timeout = 1s;
    testing::internal::CaptureStderr();
    Publisher publisher(queue, options);
    publisher.start();
    const bool kept_trying = eventually([&] { return publisher.counters().failed_attempts >= 2; });
    // The base is taken after two failures, so whatever the publisher opens once and keeps is
    // already counted in it.
    const std::size_t open_before = open_descriptors();
    const bool still_trying = eventually([&] { return publisher.counters().failed_attempts >= 7; }, 60000ms);
    // Every failed attempt closed its socket: five more attempts leave at
    // most the one under way (its socket and the stand-in's) open.
    EXPECT_LE(open_descriptors(), open_before + 3);
    publisher.stop(0ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(kept_trying && still_trying) << publisher.counters().failed_attempts << "\n" << log;
    EXPECT_NE(log.find("cannot connect to the broker"), std::string::npos) << log;
}

}  // namespace delivery

namespace delivery {

// The catch-up rate: a backlog goes out no faster than max_values_per_s
// (a bucket of one second's values), all of it, in order.
TEST(GatewayDelivery, TheCatchUpRateSpreadsABacklog) {
    const TempDir dir;
    FakeBroker broker(false);
    DurableQueue queue(dir.file("q.db"), 100000);
    PublisherOptions options = options_for(broker);
    options.max_values_per_s = 200;
    Publisher publisher(queue, options);
    push(queue, nullptr, "a", 700);
    publisher.start();
    broker.listen();
    const auto started = Clock::now();
    ASSERT_TRUE(broker.wait([](const auto& all) {
        std::size_t values = 0;
        for (const auto& p : all) values += p.acked && p.topic == "nemlo/h1/a/value";
        return values >= 700;
    }));
    // At most 200 at once, then 200 a second: 500 more take 2.5 s at least.
    EXPECT_GE(Clock::now() - started, 2000ms);
    std::int64_t last = 0;
    for (const auto& p : broker.publishes()) {
        if (p.topic != "nemlo/h1/a/value") continue;
        EXPECT_EQ(seq_of(p.payload), last + 1);
        last = seq_of(p.payload);
    }
    EXPECT_EQ(last, 700);
    publisher.stop(0ms);
}

// A broker that speaks only MQTT 3.1.1 refuses the MQTT 5 CONNECT: the next
// attempt, at once and not counted as a failure, speaks 3.1.1, and so does
// every reconnect after it.
TEST(GatewayDelivery, FallsBackToMqtt311ForABrokerThatSpeaksNothingElse) {
    const TempDir dir;
    FakeBroker broker;
    DurableQueue queue(dir.file("q.db"), 1000);
    testing::internal::CaptureStderr();
    Publisher publisher(queue, options_for(broker));
    publisher.start();
    ASSERT_TRUE(eventually([&] { return publisher.connected(); }));
    broker.drop();
    ASSERT_TRUE(eventually([&] { return broker.connects() >= 2 && publisher.connected(); }));
    publisher.stop(0ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(broker.other_protocols(), 1);
    EXPECT_EQ(publisher.counters().failed_attempts, 0u);
    EXPECT_NE(log.find("speaks MQTT 3.1.1 only"), std::string::npos) << log;
    EXPECT_NE(log.find("(MQTT 3.1.1)"), std::string::npos) << log;
}

// A broker of MQTT 3.1.1 only that closes the connection on an MQTT 5
// CONNECT instead of answering it (RabbitMQ 3.10): after two such closes in
// a row (one may be a broker going away) the next attempt speaks 3.1.1.
TEST(GatewayDelivery, FallsBackToMqtt311ForABrokerThatClosesAnMqtt5Connect) {
    const TempDir dir;
    FakeBroker broker;
    broker.close_on_other_protocols();
    DurableQueue queue(dir.file("q.db"), 1000);
    testing::internal::CaptureStderr();
    Publisher publisher(queue, options_for(broker));
    publisher.start();
    ASSERT_TRUE(eventually([&] { return publisher.connected(); }));
    publisher.stop(0ms);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(broker.other_protocols(), 2);
    EXPECT_EQ(broker.connects(), 1);
    // The first close is a failed attempt; the second, the fall-back.
    EXPECT_EQ(publisher.counters().failed_attempts, 1u);
    EXPECT_NE(log.find("speaks MQTT 3.1.1 only"), std::string::npos) << log;
    EXPECT_NE(log.find("(MQTT 3.1.1)"), std::string::npos) << log;
}

// However many reports of sixteen sensors' losses come while the broker is
// away, one "dropped" status per sensor waits, with the latest running
// total, and a replaced sensor's statuses survive beside them; of its info
// only the newest waits, as a retained record.
TEST(GatewayDelivery, DroppedStatusesWaitCoalescedWithTheRunningTotal) {
    using nemlo::gateway::QueueHealth;
    using nemlo::gateway::SensorEvent;
    using nemlo::gateway::SensorState;
    const TempDir dir;
    FakeBroker broker(false);
    DurableQueue queue(dir.file("q.db"), 1000);
    Publisher publisher(queue, options_for(broker));
    publisher.start();
    // b is replaced during the outage: silent, port gone, reopened with
    // another hello; only its new info is to be retained.
    HelloRecord old_hello{}, new_hello{};
    old_hello.byte0 = 0x11;
    new_hello.byte0 = 0x22;
    publisher.event(SensorEvent::info("b", "t", "/dev/x", 1, old_hello));
    publisher.event(SensorEvent::status("b", "t", SensorState::kSilent, "no answer"));
    publisher.event(SensorEvent::status("b", "t", SensorState::kPortGone, "cannot open"));
    publisher.event(SensorEvent::status("b", "t", SensorState::kReopened, "opened again"));
    publisher.event(SensorEvent::info("b", "t", "/dev/x", 1, new_hello));
    for (std::uint64_t i = 1; i <= 5000; ++i) {
        QueueHealth health;
        health.time = "t";
        health.grown["a"].full = i;
        for (int k = 0; k < 15; ++k) health.grown["s" + std::to_string(k)].full = i;
        publisher.queue_health(health);
    }
    broker.listen();
    ASSERT_TRUE(broker.wait([](const auto& all) {
        std::size_t statuses = 0;
        for (const auto& p : all)
            statuses += p.topic.find("/status") != std::string::npos && p.topic != "nemlo/h1/status";
        for (const auto& p : all) {
            if (p.topic == "nemlo/h1/a/status" && p.payload.find("\"dropped\":5000") != std::string::npos) {
                return statuses >= 19;
            }
        }
        return false;
    }));
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> a, b, info;
    for (const auto& p : broker.publishes()) {
        if (p.topic == "nemlo/h1/a/status") a.push_back(p.payload);
        if (p.topic == "nemlo/h1/b/status") b.push_back(p.payload);
        if (p.topic == "nemlo/h1/b/info") {
            EXPECT_TRUE(p.retain);
            info.push_back(p.payload);
        }
    }
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], R"({"sensor":"a","state":"dropped","reason":"queue full: 5000 oldest values dropped, since the )"
                    R"(gateway started","time":"t","dropped":5000})");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_NE(b[0].find("\"silent\""), std::string::npos);
    EXPECT_NE(b[1].find("\"port gone\""), std::string::npos);
    EXPECT_NE(b[2].find("\"reopened\""), std::string::npos);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_NE(info[0].find("\"byte0\":34"), std::string::npos) << info[0];
    // The other sensors' running totals, one each.
    for (int k = 0; k < 15; ++k) {
        std::size_t n = 0;
        for (const auto& p : broker.publishes()) n += p.topic == "nemlo/h1/s" + std::to_string(k) + "/status";
        EXPECT_EQ(n, 1u) << k;
    }
    publisher.stop(0ms);
}

// The queue file replaced by another one while values of the old one are in
// flight: the other file's values go out under its own epoch, and the old
// file's late acknowledgements (whose queue ids the new file uses again)
// remove none of them.
TEST(GatewayDelivery, AReplacedQueueFileStartsItsEpochAndOldAcksRemoveNothingOfIt) {
    const TempDir dir;
    FakeBroker broker;
    const auto hold_values = [](const FakeBroker::Publish& p) { return p.topic.find("/value") == std::string::npos; };
    broker.set_policy(hold_values);
    const std::string path = dir.file("q.db");
    DurableQueue queue(path, 1000000);
    const std::int64_t old_epoch = queue.epoch();
    const std::uint64_t old_generation = queue.generation();
    Publisher publisher(queue, options_for(broker));
    publisher.start();
    push(queue, &publisher, "tank", 100);
    ASSERT_TRUE(broker.wait([](const auto& p) { return value_publishes(p) >= 64; }));

    // Another queue (made elsewhere, so under another epoch) takes the path;
    // its ids 1..100 are those of the values in flight.
    std::int64_t new_epoch = 0;
    {
        DurableQueue other(dir.file("other.db"), 1000000);
        new_epoch = other.epoch();
        push(other, nullptr, "other", 100);
    }
    ASSERT_NE(new_epoch, old_epoch);
    ASSERT_EQ(::rename(dir.file("other.db").c_str(), path.c_str()), 0);
    // The queue looks at its file when values come in.
    ASSERT_TRUE(eventually([&] {
        queue.push("tank", "t", 7);
        publisher.notify();
        return queue.generation() != old_generation;
    }));
    EXPECT_EQ(queue.epoch(), new_epoch);

    // The old file's acknowledgements arrive now.
    broker.set_policy([](const FakeBroker::Publish&) { return true; });
    broker.release_held();
    const std::string epoch_field = "\"epoch\":" + std::to_string(new_epoch);
    ASSERT_TRUE(broker.wait([&](const auto& all) {
        std::set<std::int64_t> seen;
        for (const auto& p : all) {
            if (p.topic == "nemlo/h1/other/value" && p.payload.find(epoch_field) != std::string::npos) {
                seen.insert(seq_of(p.payload));
            }
        }
        return seen.size() == 100;
    })) << queue.size()
        << " queued";
    EXPECT_TRUE(eventually([&] { return queue.size() == 0; })) << queue.size();
    // Every value published from the new file carries its epoch; tank's seq
    // starts again at 1 there.
    bool tank_restarted = false;
    for (const auto& p : broker.publishes()) {
        if (p.topic.find("/value") == std::string::npos) continue;
        const bool is_new = p.payload.find(epoch_field) != std::string::npos;
        if (p.topic == "nemlo/h1/other/value") {
            EXPECT_TRUE(is_new) << p.payload;
        } else if (is_new) {
            tank_restarted = tank_restarted || seq_of(p.payload) == 1;
        } else {
            EXPECT_NE(p.payload.find("\"epoch\":" + std::to_string(old_epoch)), std::string::npos) << p.payload;
        }
    }
    EXPECT_TRUE(tank_restarted);
    publisher.stop(0ms);
}

}  // namespace delivery
