// nemlo-gateway's worker processes, one per port, as a plant meets them:
// a worker killed, the gateway stopped by SIGTERM (alone or with its whole
// unit), the gateway killed with its workers mid-stream and started again,
// a reload that changes one port. Against Debian's mosquitto on a loopback
// port and simulated sensors served from this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "durable_queue.h"
#include "harness.h"
#include "intake.h"
#include "sensor_server.h"
#include "worker.h"

namespace {

using namespace nemlo::gateway_test;

// Most tests here run a broker on loopback: without one, all are skipped.
[[maybe_unused]] const bool kNeedsLoopback = skip_without_loopback();
using nemlo::sim::SensorServer;

std::function<bool(const std::vector<Message>&)> values_at_least(const std::string& sensor, std::int64_t n) {
    return [sensor, n](const std::vector<Message>& m) { return seq_report(m, sensor).max >= n; };
}

std::size_t count(const std::vector<Message>& messages, const std::string& topic) {
    std::size_t n = 0;
    for (const Message& m : messages) n += m.topic == topic;
    return n;
}

// After the gateway's clean exit: the queue is empty and every seq it ever
// gave reached the subscriber.
void expect_everything_arrived(Subscriber& sub, const std::string& queue_path,
                               const std::vector<std::string>& sensors) {
    nemlo::gateway::DurableQueue left(queue_path, 10);
    EXPECT_EQ(left.size(), 0u);
    for (const std::string& sensor : sensors) {
        const std::int64_t last = left.last_seq(sensor);
        ASSERT_TRUE(sub.wait(values_at_least(sensor, last))) << sensor;
        const SeqReport r = seq_report(sub.messages(), sensor);
        EXPECT_TRUE(r.gaps.empty()) << sensor << ": " << r.gaps.size() << " seq missing";
        EXPECT_EQ(r.max, last) << sensor;
    }
}

const std::vector<std::uint8_t> kStop{0x01, 0x88};

// A clean stop may take a worker's 10 s grace and the publisher's 5 s for
// the last acknowledgements, and every value still to commit is a write to
// a disk that may be shared and busy.
constexpr auto kStopPatience = std::chrono::milliseconds(60000);

// The library opens a port with TIOCEXCL. On a real port the flag goes with
// the last descriptor, also when its holder was killed; a simulated sensor
// keeps a slave descriptor of its own, so the flag would outlive a killed
// worker and only root could open the port again. A descriptor taken before
// the gateway opens the port clears it, as the port's last close would.
class ExclusiveFlag {
public:
    explicit ExclusiveFlag(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~ExclusiveFlag() {
        if (fd_ >= 0) ::close(fd_);
    }
    ExclusiveFlag(const ExclusiveFlag&) = delete;
    ExclusiveFlag& operator=(const ExclusiveFlag&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Once `holder` is dead.
    void clear_after(pid_t holder) const {
        eventually([&] { return !alive(holder); });
        ::ioctl(fd_, TIOCNXCL);
    }

private:
    int fd_;
};

// The sensor stopped streaming, and the last thing it heard was the stop.
void expect_stream_stopped(const SensorServer& sensor, const std::string& name) {
    EXPECT_TRUE(eventually([&] { return !sensor.model().streaming(); })) << name << " still streams";
    const auto frames = sensor.wire_log().frames;
    ASSERT_FALSE(frames.empty()) << name;
    EXPECT_EQ(frames.back().bytes, kStop) << name;
}

TEST(GatewayWorkers, AKilledWorkerIsReportedAndStartedAgainWhileTheOtherPortGoesOn) {
    const TempDir dir;
    Broker broker;
    SensorServer tank, flow;
    const std::string queue = dir.file("q.db");
    const std::string config = dir.write("g.toml", config_text(broker.port(), queue,
                                                               {{"tank", tank.path(), "measure_every_ms = 20"},
                                                                {"flow", flow.path(), "stream = true"}}));
    const ExclusiveFlag tank_flag(tank.path());
    ASSERT_TRUE(tank_flag.ok());
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        return seq_report(m, "tank").max >= 5 && seq_report(m, "flow").max >= 5;
    })) << gateway.log();
    // One worker per port, each holding its own sensor's port only.
    const pid_t tank_worker = gateway.worker(tank.path());
    const pid_t flow_worker = gateway.worker(flow.path());
    ASSERT_GT(tank_worker, 0) << gateway.log();
    ASSERT_GT(flow_worker, 0) << gateway.log();
    ASSERT_NE(tank_worker, flow_worker);
    EXPECT_FALSE(holds_open(tank_worker, flow.path()));
    EXPECT_FALSE(holds_open(gateway.pid(), tank.path()));  // the library is the workers' alone
    EXPECT_FALSE(holds_open(gateway.pid(), flow.path()));
    EXPECT_EQ(children_of(gateway.pid()).size(), 2u);

    ASSERT_EQ(::kill(tank_worker, SIGKILL), 0);
    tank_flag.clear_after(tank_worker);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        for (const Message& x : m) {
            if (x.topic == "nemlo/h1/tank/status" && x.payload.find("\"state\":\"worker lost\"") != std::string::npos &&
                x.payload.find("SIGKILL") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << gateway.log();
    EXPECT_TRUE(
        gateway.logged("worker for " + tank.path() + " (pid " + std::to_string(tank_worker) + ") killed by signal 9"))
        << gateway.log();
    const std::int64_t flow_then = seq_report(sub.messages(), "flow").max;
    const std::int64_t tank_then = seq_report(sub.messages(), "tank").max;

    // Started again on its own port, while the other port's worker is the
    // same process as before and its sensor was never reopened.
    ASSERT_TRUE(eventually([&] {
        const pid_t again = child_holding(gateway.pid(), tank.path());
        return again > 0 && again != tank_worker;
    })) << gateway.log();
    ASSERT_TRUE(sub.wait(values_at_least("tank", tank_then + 5))) << gateway.log();
    ASSERT_TRUE(sub.wait(values_at_least("flow", flow_then + 20))) << gateway.log();
    EXPECT_EQ(child_holding(gateway.pid(), flow.path()), flow_worker);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/flow/info"), 1u);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/flow/status"), 0u);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/tank/info"), 2u);

    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(kStopPatience), 0) << gateway.log();
    expect_everything_arrived(sub, queue, {"tank", "flow"});
    expect_stream_stopped(flow, "flow");
}

// systemd stops a unit by sending SIGTERM to every process in it at once;
// a terminal's Ctrl-C reaches the whole process group. Either way every
// stream is stopped and the gateway waits for its workers.
struct StopCase {
    const char* name;
    bool workers_too;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class GatewayWorkersStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(GatewayWorkersStop, SigtermStopsEveryStreamAndWaitsForTheWorkers) {
    const TempDir dir;
    Broker broker;
    SensorServer one, two;
    const std::string queue = dir.file("q.db");
    const std::string config =
        dir.write("g.toml", config_text(broker.port(), queue,
                                        {{"one", one.path(), "stream = true"}, {"two", two.path(), "stream = true"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) { return seq_report(m, "one").max >= 5 && seq_report(m, "two").max >= 5; }))
        << gateway.log();
    const std::vector<pid_t> workers{gateway.worker(one.path()), gateway.worker(two.path())};
    ASSERT_GT(workers[0], 0);
    ASSERT_GT(workers[1], 0);

    gateway.process().signal(SIGTERM);
    if (GetParam().workers_too) {
        for (const pid_t w : workers) ::kill(w, SIGTERM);
    }
    ASSERT_EQ(gateway.process().wait(kStopPatience), 0) << gateway.log();
    // Waited for: no worker outlives the gateway, not even as a zombie.
    for (const pid_t w : workers) EXPECT_FALSE(alive(w)) << "worker " << w;
    EXPECT_FALSE(gateway.logged("lost")) << gateway.log();
    expect_stream_stopped(one, "one");
    expect_stream_stopped(two, "two");
    expect_everything_arrived(sub, queue, {"one", "two"});
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayWorkersStop,
                         ::testing::Values(StopCase{"gateway_alone", false}, StopCase{"whole_unit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayWorkers, AKilledGatewayLeavesNoStreamGoingBehindIt) {
    const TempDir dir;
    Broker broker;
    SensorServer flow;
    const std::string config =
        dir.write("g.toml", config_text(broker.port(), dir.file("q.db"), {{"flow", flow.path(), "stream = true"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait(values_at_least("flow", 5))) << gateway.log();
    const pid_t worker = gateway.worker(flow.path());
    ASSERT_GT(worker, 0);

    gateway.process().signal(SIGKILL);
    ASSERT_EQ(gateway.process().wait(), 128 + SIGKILL);
    // The worker finds its parent gone, stops the stream and exits.
    expect_stream_stopped(flow, "flow");
    EXPECT_TRUE(eventually([&] { return !alive(worker); }));
}

std::string hex(const nemlo::sim::HelloBytes& b) {
    char text[17];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                  b[7]);
    return text;
}

// Killed with its workers while the sensor streams (the stream is left
// going, its results fill the line), then started again: the restart
// stops that stream and drains the line before hello, so every info record
// is the sensor's hello and every value is on the sensor's waveform.
TEST(GatewayWorkers, KilledMidStreamAndStartedAgainPublishesOnlyTheSensorsOwn) {
    const TempDir dir;
    Broker broker;
    nemlo::sim::SensorConfig sensor_config;
    sensor_config.hello = {0x4E, 0x03, 0x5A, 0xA5, 0x12, 0x34, 0x77, 0x01};
    sensor_config.waveform.offset = 0x1000;
    sensor_config.waveform.step = 0x0111;  // every nibble moves: a misframed result is off the waveform
    sensor_config.waveform.period = 200;
    sensor_config.stream_interval = std::chrono::milliseconds(5);
    nemlo::sim::ServerOptions options;
    options.baud = 115200;
    options.record_wire_log = false;
    SensorServer sensor(sensor_config, options);
    std::set<std::uint32_t> waveform;
    for (std::uint64_t n = 0; n < sensor_config.waveform.period; ++n) waveform.insert(sensor_config.waveform.at(n));

    const std::string queue = dir.file("q.db");
    const std::string config = dir.write(
        "g.toml", config_text(broker.port(), queue, {{"flow", sensor.path(), "stream = true", "baud = 115200\n"}}));
    const ExclusiveFlag flag(sensor.path());
    ASSERT_TRUE(flag.ok());
    Subscriber sub(broker.port(), "nemlo/#", "restart-subscriber");
    for (int run = 0; run < 2; ++run) {
        Gateway gateway(dir, config);
        const std::int64_t before = seq_report(sub.messages(), "flow").max;
        ASSERT_TRUE(sub.wait(values_at_least("flow", before + 150))) << gateway.log();
        if (run == 0) {
            // The workers first, so that none sees its parent go and stops.
            const std::vector<pid_t> workers = children_of(gateway.pid());
            ASSERT_EQ(workers.size(), 1u);
            ::kill(workers[0], SIGKILL);
            gateway.process().signal(SIGKILL);
            ASSERT_EQ(gateway.process().wait(), 128 + SIGKILL);
            flag.clear_after(workers[0]);
            ASSERT_TRUE(sensor.model().streaming());  // left going, as after a crash
        } else {
            gateway.process().signal(SIGTERM);
            ASSERT_EQ(gateway.process().wait(kStopPatience), 0) << gateway.log();
        }
    }

    const std::regex value_pattern("\"value\":([0-9]+)");
    std::size_t values = 0, off = 0, infos = 0;
    for (const Message& m : sub.messages()) {
        if (m.topic == "nemlo/h1/flow/info") {
            ++infos;
            EXPECT_NE(m.payload.find("\"hello\":\"" + hex(sensor_config.hello) + "\""), std::string::npos) << m.payload;
        } else if (m.topic == "nemlo/h1/flow/value") {
            std::smatch match;
            ASSERT_TRUE(std::regex_search(m.payload, match, value_pattern)) << m.payload;
            ++values;
            off += waveform.count(static_cast<std::uint32_t>(std::stoul(match[1]))) == 0;
        }
    }
    EXPECT_GE(infos, 2u);
    EXPECT_GE(values, 300u);
    EXPECT_EQ(off, 0u) << off << " of " << values << " values are not the sensor's";
}

TEST(GatewayWorkers, AReloadRestartsOnlyTheWorkerWhoseSensorChanged) {
    const TempDir dir;
    Broker broker;
    SensorServer tank, flow;
    const std::string queue = dir.file("q.db");
    const auto write = [&](int tank_every) {
        return dir.write("g.toml",
                         config_text(broker.port(), queue,
                                     {{"tank", tank.path(), "measure_every_ms = " + std::to_string(tank_every)},
                                      {"flow", flow.path(), "stream = true"}}));
    };
    const std::string config = write(40);
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        return seq_report(m, "tank").max >= 3 && seq_report(m, "flow").max >= 3;
    })) << gateway.log();
    const pid_t tank_worker = gateway.worker(tank.path());
    const pid_t flow_worker = gateway.worker(flow.path());

    // The same file again: nothing changed, nothing restarts.
    gateway.process().signal(SIGHUP);
    ASSERT_TRUE(eventually([&] { return gateway.logged("reloaded"); })) << gateway.log();
    write(25);
    gateway.process().signal(SIGHUP);
    ASSERT_TRUE(sub.wait([](const auto& m) { return count(m, "nemlo/h1/tank/info") >= 2; })) << gateway.log();
    const std::int64_t tank_then = seq_report(sub.messages(), "tank").max;
    ASSERT_TRUE(sub.wait(values_at_least("tank", tank_then + 3))) << gateway.log();
    const pid_t tank_again = child_holding(gateway.pid(), tank.path());
    EXPECT_GT(tank_again, 0);
    EXPECT_NE(tank_again, tank_worker);
    EXPECT_EQ(child_holding(gateway.pid(), flow.path()), flow_worker);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/flow/info"), 1u);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/tank/info"), 2u);
    EXPECT_FALSE(gateway.logged("lost")) << gateway.log();

    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(kStopPatience), 0) << gateway.log();
    expect_everything_arrived(sub, queue, {"tank", "flow"});
}

}  // namespace

namespace {

// A worker that does not stop when asked (here: stopped by SIGSTOP, as a
// process stuck in the kernel would be) holds up only its own port's
// reload: it is killed after its grace, reported, and its new sensors start.
TEST(GatewayWorkers, AWorkerThatWillNotStopOnAReloadIsKilledAndReplaced) {
    const TempDir dir;
    Broker broker;
    SensorServer tank, flow;
    const std::string queue = dir.file("q.db");
    const auto write = [&](int tank_every) {
        return dir.write("g.toml",
                         config_text(broker.port(), queue,
                                     {{"tank", tank.path(), "measure_every_ms = " + std::to_string(tank_every)},
                                      {"flow", flow.path(), "stream = true"}}));
    };
    const std::string config = write(40);
    const ExclusiveFlag tank_flag(tank.path());
    ASSERT_TRUE(tank_flag.ok());
    Subscriber sub(broker.port(), "nemlo/#");
    Gateway gateway(dir, config);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        return seq_report(m, "tank").max >= 3 && seq_report(m, "flow").max >= 3;
    })) << gateway.log();
    const pid_t tank_worker = gateway.worker(tank.path());
    const pid_t flow_worker = gateway.worker(flow.path());
    ASSERT_GT(tank_worker, 0);

    ASSERT_EQ(::kill(tank_worker, SIGSTOP), 0);
    write(25);
    gateway.process().signal(SIGHUP);
    // The worker's grace is 10 s; a loaded machine may take longer to act on it.
    ASSERT_TRUE(eventually([&] { return gateway.logged("did not stop in 10 s; killing it"); }, kStopPatience))
        << gateway.log();
    tank_flag.clear_after(tank_worker);
    ASSERT_TRUE(sub.wait([](const auto& m) {
        for (const Message& x : m) {
            if (x.topic == "nemlo/h1/tank/status" && x.payload.find("\"state\":\"worker lost\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << gateway.log();
    ASSERT_TRUE(sub.wait([](const auto& m) { return count(m, "nemlo/h1/tank/info") >= 2; })) << gateway.log();
    const std::int64_t tank_then = seq_report(sub.messages(), "tank").max;
    ASSERT_TRUE(sub.wait(values_at_least("tank", tank_then + 3))) << gateway.log();
    EXPECT_EQ(child_holding(gateway.pid(), flow.path()), flow_worker);
    EXPECT_EQ(count(sub.messages(), "nemlo/h1/flow/info"), 1u);

    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(kStopPatience), 0) << gateway.log();
    expect_everything_arrived(sub, queue, {"tank", "flow"});
}

// A thread of the gateway that fails unexpectedly (here by a fault the
// gateway is told to inject) stops it as SIGTERM would, every stream
// stopped and "offline" published, but the exit status says it failed.
// The thread that fails.
class GatewayThreadFailure : public ::testing::TestWithParam<std::string> {};

TEST_P(GatewayThreadFailure, StopsTheStreamsPublishesOfflineAndExitsNonZero) {
    const TempDir dir;
    Broker broker;
    SensorServer flow;
    const std::string queue = dir.file("q.db");
    const std::string config =
        dir.write("g.toml", config_text(broker.port(), queue, {{"flow", flow.path(), "stream = true"}}));
    Subscriber sub(broker.port(), "nemlo/#");
    ASSERT_EQ(::setenv("NEMLO_GATEWAY_INJECT_FAULT", GetParam().c_str(), 1), 0);
    Gateway gateway(dir, config);
    ::unsetenv("NEMLO_GATEWAY_INJECT_FAULT");
    const std::optional<int> status = gateway.process().wait(kStopPatience);
    ASSERT_TRUE(status.has_value()) << gateway.log();
    EXPECT_EQ(*status, 1) << gateway.log();
    EXPECT_TRUE(gateway.logged("failed: injected fault")) << gateway.log();
    EXPECT_TRUE(gateway.logged("stopped;")) << gateway.log();
    expect_stream_stopped(flow, "flow");
    EXPECT_TRUE(eventually([&] {
        const std::vector<Message> status_messages = sub.on("nemlo/h1/status");
        return !status_messages.empty() && status_messages.back().payload == "offline";
    })) << gateway.log();
}

INSTANTIATE_TEST_SUITE_P(Threads, GatewayThreadFailure, ::testing::Values("pump", "network", "main"),
                         [](const auto& info) { return info.param; });

// A long outage with a small queue drops values at every round; the log
// has a line at the first loss and one with the exact running total when
// the gateway stops, not a line per round.
TEST(GatewayDrops, TheLogHasTheRunningTotalNotALinePerDrop) {
    const TempDir dir;
    SensorServer flow;
    const std::string queue = dir.file("q.db");
    std::string text = config_text(free_port(), queue, {{"flow", flow.path(), "stream = true"}});
    text.replace(text.find("[queue]\n"), 8, "[queue]\nmax_values = 5\n");
    Gateway gateway(dir, dir.write("g.toml", text));
    const std::string line = "values dropped since the gateway started: flow ";
    ASSERT_TRUE(eventually([&] { return gateway.logged(line); })) << gateway.log();
    // Many rounds, each dropping the oldest values.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    gateway.process().signal(SIGTERM);
    ASSERT_EQ(gateway.process().wait(kStopPatience), 0) << gateway.log();

    std::vector<std::uint64_t> totals;
    std::size_t drop_lines = 0;
    const std::string log = gateway.log();
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        if (l.find("dropped") == std::string::npos) continue;
        ++drop_lines;
        const std::size_t at = l.find(line);
        ASSERT_NE(at, std::string::npos) << l;
        totals.push_back(std::stoull(l.substr(at + line.size())));
    }
    EXPECT_LE(drop_lines, 3u) << log;
    ASSERT_GE(totals.size(), 2u) << log;
    nemlo::gateway::DurableQueue left(queue, 5);
    // Nothing was ever acknowledged: every seq not in the queue was dropped.
    EXPECT_EQ(totals.back(), static_cast<std::uint64_t>(left.last_seq("flow")) - left.size()) << log;
    EXPECT_GT(totals.back(), 20u) << log;
}

// The parent's side alone, with a worker that sends a burst of readings and
// is killed before anyone asks it to stop: each round of readings is one
// transaction in the queue (committed before the publisher is told), and
// every reading that reached the parent's socket is kept.
TEST(GatewayIntake, EachRoundIsOneTransactionAndAKilledWorkersReadingsAreKept) {
    namespace gw = nemlo::gateway;
    const TempDir dir;
    gw::DurableQueue queue(dir.file("q.db"), 1000000);
    constexpr std::uint64_t kReadings = 3000;
    ASSERT_EQ(::setenv("FAKE_WORKER_READINGS", std::to_string(kReadings).c_str(), 1), 0);

    std::uint64_t in_round = 0, received = 0, batched_rounds = 0, notified = 0;
    std::uint64_t committed_when_notified = 0, values_told = 0;
    std::vector<gw::SensorEvent> events;
    gw::Intake intake(queue, [&](const std::vector<gw::QueuedValue>& values) {
        ++notified;
        committed_when_notified = queue.size();
        values_told += values.size();
        // What the outputs are told of is what the queue holds, as stored.
        for (const gw::QueuedValue& v : values) EXPECT_GT(v.id, 0);
    });
    {
        gw::Workers workers(NEMLO_FAKE_WORKER_PATH,
                            {[&](const std::string& sensor, const std::string& time, std::uint16_t value) {
                                 ++in_round;
                                 intake.reading(sensor, time, value);
                             },
                             [&](gw::SensorEvent e) { events.push_back(std::move(e)); },
                             [&] {
                                 const std::uint64_t before = queue.transactions();
                                 intake.round();
                                 EXPECT_EQ(queue.transactions() - before, in_round > 0 ? 1u : 0u)
                                     << in_round << " readings in the round";
                                 EXPECT_EQ(committed_when_notified, received + in_round);
                                 received += in_round;
                                 batched_rounds += in_round > 1;
                                 in_round = 0;
                                 // A disk's fsync: the worker's readings pile up meanwhile.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }});
        gw::SensorSpec tank;
        tank.name = "tank";
        tank.port = "/dev/null";
        tank.measure_every_ms = 50;
        workers.apply({tank});
        workers.stop(kStopPatience);
        EXPECT_EQ(workers.lost(), 1u);
    }
    ::unsetenv("FAKE_WORKER_READINGS");
    EXPECT_EQ(received, kReadings);
    EXPECT_EQ(values_told, kReadings);
    EXPECT_GT(batched_rounds, 0u);
    EXPECT_GT(notified, 0u);
    const std::vector<gw::QueuedValue> values = queue.after(0, kReadings + 1);
    ASSERT_EQ(values.size(), kReadings);
    for (std::uint64_t i = 0; i < kReadings; ++i) {
        EXPECT_EQ(values[i].seq, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(values[i].value, i & 0xFFFF);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, gw::SensorState::kWorkerLost);
    EXPECT_NE(events[0].reason.find("killed by signal 9"), std::string::npos) << events[0].reason;
}

}  // namespace

namespace {

// A worker that cannot be started at all (here: the program is gone; a
// descriptor or process limit does the same) is its sensors' "worker lost"
// status with the reason, once while it keeps failing the same way.
TEST(GatewayWorkers, AWorkerThatCannotStartIsReportedAsItsSensorsStatus) {
    namespace gw = nemlo::gateway;
    std::vector<gw::SensorEvent> events;
    testing::internal::CaptureStderr();
    {
        gw::Workers workers("/nonexistent/nemlo-gateway",
                            {[](const std::string&, const std::string&, std::uint16_t) {},
                             [&](gw::SensorEvent e) { events.push_back(std::move(e)); }, [] {}});
        gw::SensorSpec a, b;
        a.name = "a";
        a.port = "/dev/null";
        a.measure_every_ms = 50;
        b = a;
        b.name = "b";
        b.port = "/dev/zero";
        workers.apply({a, b});
        workers.stop(std::chrono::milliseconds(100));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.state, gw::SensorState::kWorkerLost);
        EXPECT_NE(e.reason.find("cannot start /nonexistent/nemlo-gateway: No such file or directory"),
                  std::string::npos)
            << e.reason;
    }
    EXPECT_EQ(events[0].sensor, "a");
    EXPECT_EQ(events[1].sensor, "b");
    EXPECT_NE(log.find("worker for /dev/null: cannot start"), std::string::npos) << log;
}

}  // namespace

namespace {

// wait() holds a round for the sinks when they say one is due, though no
// worker sent anything (readings waiting for their commit window are not
// held until the next message), and none when none is due. The signal
// descriptor here is a pipe that carries signalfd records.
TEST(GatewayWorkers, ARoundComesWhenTheSinksSayItIsDueWithoutAMessage) {
    namespace gw = nemlo::gateway;
    struct Case {
        const char* name;
        bool due_at_once;
        int rounds;
    };
    for (const Case& c : {Case{"due at once", true, 1}, Case{"none due", false, 0}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const auto send_signal = [&] {
            signalfd_siginfo info{};
            info.ssi_signo = SIGUSR1;
            ASSERT_EQ(::write(fds[1], &info, sizeof info), static_cast<ssize_t>(sizeof info));
        };
        int rounds = 0;
        std::vector<int> asked;
        gw::Workers workers("/nonexistent/nemlo-gateway",
                            {[](const std::string&, const std::string&, std::uint16_t) {}, [](gw::SensorEvent) {},
                             [&] {
                                 ++rounds;
                                 send_signal();
                             }});
        workers.set_due([&] {
            asked.push_back(rounds);
            return c.due_at_once && rounds == 0 ? 0 : -1;
        });
        if (!c.due_at_once) send_signal();
        // Should no round come, SIGUSR2 ends the wait after a while.
        std::mutex mutex;
        std::condition_variable changed;
        bool returned = false;
        std::thread fallback([&] {
            std::unique_lock lock(mutex);
            if (changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) return;
            signalfd_siginfo info{};
            info.ssi_signo = SIGUSR2;
            (void)!::write(fds[1], &info, sizeof info);
        });
        EXPECT_EQ(workers.wait(fds[0]), SIGUSR1);
        {
            const std::lock_guard lock(mutex);
            returned = true;
        }
        changed.notify_all();
        fallback.join();
        EXPECT_EQ(rounds, c.rounds);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front(), 0);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

}  // namespace
