// The scheduler against simulated sensors, without a broker: values into
// the queue with their seq, the frames on the wire, reopening a sensor that
// hung up while another goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "durable_queue.h"
#include "ftd2xx_double.h"
#include "harness.h"
#include "payload.h"
#include "pseudo_terminal.h"
#include "scheduler.h"
#include "sensor_server.h"
#include "sensor_wire.h"

namespace {

using namespace nemlo::gateway;
using nemlo::gateway_test::eventually;
using nemlo::gateway_test::TempDir;
using nemlo::sim::SensorServer;

// Runs a real Scheduler against simulated sensors and checks what comes out at three places:
// values in the DurableQueue, events handed to a callback, and frames in the simulator's wire log.
// Each test starts the scheduler with a list of specs, polls with eventually until enough has
// happened, and stops it before comparing, so that the results no longer move. The event list is
// shared between the callback and the polling test, hence its mutex. The queue and event store are
// declared before the scheduler that refers to them, so they are destroyed after it.
struct Events {
    std::mutex mutex;
    std::vector<SensorEvent> list;
    void add(SensorEvent e) {
        const std::lock_guard lock(mutex);
        list.push_back(std::move(e));
    }
    // Returns the sensor's status events as rendered JSON in order of arrival. The result is a
    // copy, so the caller can go through it without the lock while further events come in.
    std::vector<std::string> statuses(const std::string& sensor) {
        const std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& e : list) {
            if (e.sensor == sensor && e.kind == SensorEvent::Kind::kStatus) out.push_back(render_payload(e));
        }
        return out;
    }
    std::size_t infos(const std::string& sensor) {
        const std::lock_guard lock(mutex);
        std::size_t n = 0;
        // The comparison yields 0 or 1, which is added to the count.
        for (const auto& e : list) n += e.sensor == sensor && e.kind == SensorEvent::Kind::kInfo;
        return n;
    }
};

// Address and baud keep the spec's defaults. An interval of 0 is used for a sensor that is to
// stream instead.
SensorSpec measuring(const std::string& name, const std::string& port, int every_ms) {
    SensorSpec s;
    s.name = name;
    s.port = port;
    s.measure_every_ms = every_ms;
    return s;
}

// Copies just the bytes of each logged frame, so that a test can compare them with literal
// vectors.
std::vector<std::vector<std::uint8_t>> frames(const SensorServer& server) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& f : server.wire_log().frames) out.push_back(f.bytes);
    return out;
}

// A sensor that answers 400 ms late, well past the measure's 300 ms read
// (320 ms is within a few ms of where the read ends, once the pauses no
// longer drift): its
// late reply never becomes the answer to the next request. The line is
// left to go quiet first (the late reply is dropped and said), so only the
// sensor's own answers (its hello) are taken, and the rest is "silent".
TEST(GatewayScheduler, ALateReplyIsNeverTheNextValue) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 1000);
    nemlo::sim::ServerOptions options;
    options.reply_latency = std::chrono::milliseconds(400);
    SensorServer sensor(nemlo::sim::SensorConfig{}, options);
    sensor.model().set_fixed_value(0x1234);
    Events events;
    Scheduler scheduler(
        queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {});
    scheduler.start({measuring("late", sensor.path(), 50)});
    ASSERT_TRUE(eventually([&] {
        const auto statuses = events.statuses("late");
        return statuses.size() >= 3;  // silent, reopened, silent
    }));
    scheduler.stop();
    for (const QueuedValue& v : queue.after(0, 1000)) EXPECT_EQ(v.value, 0x1234u) << "seq " << v.seq;
    EXPECT_GE(events.infos("late"), 2u);
    const auto statuses = events.statuses("late");
    const std::string& first = statuses.front();
    EXPECT_NE(first.find(R"("state":"silent","reason":"no answer to measure on )" + sensor.path()), std::string::npos)
        << first;
    // The library's words for the failure, and the late reply caught.
    EXPECT_NE(first.find("of 4 bytes"), std::string::npos) << first;
    EXPECT_NE(first.find("; 4 late bytes dropped"), std::string::npos) << first;
    // Every hello was answered with the sensor's own record: the late
    // measure reply never reached it.
    const nemlo::sim::HelloBytes& b = nemlo::sim::SensorConfig{}.hello;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    {
        const std::lock_guard lock(events.mutex);
        for (const SensorEvent& e : events.list) {
            if (e.kind != SensorEvent::Kind::kInfo) continue;
            EXPECT_NE(render_payload(e).find(std::string(R"("hello":")") + hex + "\""), std::string::npos)
                << render_payload(e);
        }
    }
}

TEST(GatewayScheduler, MeasuresAndStreamsIntoTheQueueAndStopsTheStream) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 1000);
    SensorServer measured;
    measured.model().set_fixed_value(0x1234);
    SensorServer streamed;
    Events events;
    // The first callback receives events, the second each queued value. The second does nothing
    // because the tests read the values from the queue itself.
    Scheduler scheduler(
        queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {});
    SensorSpec stream = measuring("flow", streamed.path(), 0);
    stream.stream = true;
    scheduler.start({measuring("tank", measured.path(), 20), stream});
    ASSERT_TRUE(eventually([&] { return queue.last_seq("tank") >= 5 && queue.last_seq("flow") >= 5; }));
    scheduler.stop();

    const auto values = queue.after(0, 100000);
    std::int64_t tank = 0, flow = 0;
    for (const auto& v : values) {
        if (v.sensor == "tank") {
            // Each sensor has its own counter, so the two may interleave freely, but within one
            // sensor the seq must run 1, 2, 3 without a gap.
            EXPECT_EQ(v.seq, ++tank);
            EXPECT_EQ(v.value, 0x1234u);
        } else {
            EXPECT_EQ(v.seq, ++flow);
        }
    }
    EXPECT_EQ(tank, queue.last_seq("tank"));
    EXPECT_EQ(events.infos("tank"), 1u);
    EXPECT_EQ(events.infos("flow"), 1u);
    EXPECT_TRUE(events.statuses("tank").empty());

    // A stop for any stream left going, hello, then measures only; the
    // stream: stop, hello, start, stop.
    const auto tank_frames = frames(measured);
    // One stop, one hello and at least five measures, one for each of the five values waited for
    // above.
    ASSERT_GE(tank_frames.size(), 7u);
    EXPECT_EQ(tank_frames[0], (std::vector<std::uint8_t>{0x01, 0x88}));
    EXPECT_EQ(tank_frames[1], (std::vector<std::uint8_t>{0x01, 0x81}));
    for (std::size_t i = 2; i < tank_frames.size(); ++i) {
        EXPECT_EQ(tank_frames[i], (std::vector<std::uint8_t>{0x01, 0x86}));
    }
    // Without the stop and the hello, each frame is one measure and must have given one stored
    // value: 9 frames would mean 7 values. A measure under way at the stop may not lose its
    // result.
    EXPECT_EQ(static_cast<std::int64_t>(tank_frames.size()) - 2, tank);
    // The fourth frame is the closing stop, which may reach the simulator's log a little after
    // stop() returns.
    ASSERT_TRUE(streamed.wait_for_frames(4, std::chrono::milliseconds(5000)));
    EXPECT_EQ(frames(streamed),
              (std::vector<std::vector<std::uint8_t>>{{0x01, 0x88}, {0x01, 0x81}, {0x01, 0x87}, {0x01, 0x88}}));
    EXPECT_TRUE(measured.wire_log().only_whole_frames());
    EXPECT_TRUE(streamed.wire_log().only_whole_frames());
}

TEST(GatewayScheduler, ReopensASensorThatHungUpWhileTheOtherGoesOn) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 1000);
    SensorServer steady;
    auto flaky = std::make_unique<SensorServer>();
    // The configured port is a link, so a second simulator with a path of its own can later take
    // over the same port name without a reconfiguration.
    const std::string link = dir.file("flaky");
    ASSERT_EQ(::symlink(flaky->path().c_str(), link.c_str()), 0);
    Events events;
    SchedulerOptions options;
    // Short delays between attempts to reopen, so that the sensor is found again soon after it is
    // back.
    options.reopen_first = std::chrono::milliseconds(50);
    options.reopen_max = std::chrono::milliseconds(200);
    Scheduler scheduler(
        queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {}, options);
    scheduler.start({measuring("steady", steady.path(), 20), measuring("flaky", link, 20)});
    ASSERT_TRUE(eventually([&] { return queue.last_seq("flaky") >= 3; }));

    flaky->hang_up();
    ASSERT_TRUE(eventually([&] { return events.statuses("flaky").size() >= 1; }));
    // Read only once the loss has been reported, so the five further values must come while flaky
    // is away.
    const std::int64_t before = queue.last_seq("steady");
    // The other sensor keeps going while this one is away.
    ASSERT_TRUE(eventually([&] { return queue.last_seq("steady") >= before + 5; }));
    const std::int64_t flaky_seq = queue.last_seq("flaky");

    auto back = std::make_unique<SensorServer>();
    // symlink() fails if the name exists, so the old link has to go first.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(back->path().c_str(), link.c_str()), 0);
    // The returned sensor continues its old numbering: three values above the last seq from
    // before, although another simulator now answers.
    ASSERT_TRUE(eventually([&] { return queue.last_seq("flaky") >= flaky_seq + 3; }));
    scheduler.stop();

    const auto statuses = events.statuses("flaky");
    // At least two, since only the first and last status are fixed; further ones may lie between
    // them.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_NE(statuses.front().find("\"state\":\"silent\""), std::string::npos) << statuses.front();
    EXPECT_NE(statuses.back().find("\"state\":\"reopened\""), std::string::npos) << statuses.back();
    // One info for the first opening and one for the reopening, as each opening says hello anew.
    EXPECT_EQ(events.infos("flaky"), 2u);
    EXPECT_TRUE(events.statuses("steady").empty());
    // The stop comes first on the new simulator as well, so the hello is its second frame.
    EXPECT_EQ(frames(*back).at(1), (std::vector<std::uint8_t>{0x01, 0x81}));
}

TEST(GatewayScheduler, ReconfigureKeepsUnchangedSensorsOpen) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 1000);
    SensorServer kept, changed, added;
    Events events;
    Scheduler scheduler(
        queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {});
    scheduler.start({measuring("kept", kept.path(), 20), measuring("changed", changed.path(), 20)});
    ASSERT_TRUE(eventually([&] { return queue.last_seq("changed") >= 2 && queue.last_seq("kept") >= 2; }));
    // The interval, 30 ms instead of 20, is what makes this spec differ. Address 1 is also what a
    // spec has when none is set.
    SensorSpec again = measuring("changed", changed.path(), 30);
    again.address = 1;
    // reconfigure takes the whole new list, not a change to the old one: a sensor left out is
    // removed, as the second call does with kept and changed.
    scheduler.reconfigure({measuring("kept", kept.path(), 20), again, measuring("added", added.path(), 20)});
    // A changed sensor is closed and opened again, which shows as its second info.
    ASSERT_TRUE(eventually([&] { return queue.last_seq("added") >= 2 && events.infos("changed") == 2; }));
    scheduler.reconfigure({measuring("added", added.path(), 20)});
    // Counted right after the removal. The check at the end allows two frames more, for an
    // exchange that may still be under way.
    const auto kept_frames = kept.wire_log().frames.size();
    ASSERT_TRUE(eventually([&] { return queue.last_seq("added") >= 5; }));
    scheduler.stop();
    EXPECT_EQ(events.infos("kept"), 1u);
    EXPECT_EQ(events.infos("added"), 1u);
    std::size_t hellos = 0;
    // A second hello would mean the port had been reopened by a reconfiguration that left its spec
    // the same.
    for (const auto& f : frames(kept)) hellos += f == std::vector<std::uint8_t>{0x01, 0x81};
    EXPECT_EQ(hellos, 1u);
    // Removed: no more exchanges after the reconfiguration took hold.
    EXPECT_LE(kept.wire_log().frames.size(), kept_frames + 2);
}

}  // namespace

namespace {

TEST(GatewayScheduler, ReportsValuesDroppedFromAFullQueue) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 3);
    SensorServer sensor;
    Events events;
    Scheduler scheduler(
        queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {});
    scheduler.start({measuring("tank", sensor.path(), 10)});
    // With room for three values, six seqs mean that at least three were dropped.
    ASSERT_TRUE(eventually([&] { return queue.last_seq("tank") >= 6; }));
    scheduler.stop();
    EXPECT_EQ(queue.size(), 3u);
    std::uint64_t dropped = 0;
    // The count stands in the event twice, in the reason and in its own field; both are captured
    // so that they can be compared.
    const std::regex pattern(R"(\{"sensor":"tank","state":"dropped","reason":"queue full: ([0-9]+) oldest values )"
                             R"(dropped","time":"[-0-9T:.]+Z","dropped":([0-9]+)\})");
    // The drops may be spread over several events, so they are summed. Any other kind of status
    // for this sensor fails the match.
    for (const std::string& status : events.statuses("tank")) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(status, match, pattern)) << status;
        EXPECT_EQ(match[1], match[2]);
        dropped += std::stoull(match[2]);
    }
    // Every value beyond the three kept was dropped and reported.
    EXPECT_EQ(dropped, static_cast<std::uint64_t>(queue.last_seq("tank")) - 3);
    // The newest three are the ones kept: if the last seq is 6, then 4, 5 and 6 remain and the
    // front is 6 - 2 = 4.
    EXPECT_EQ(queue.after(0, 10).front().seq, queue.last_seq("tank") - 2);
}

}  // namespace

namespace {

// Keeps the events as they came, not rendered, so that a test can compare their kind; the mutex
// guards them against the callback.
struct Recorded {
    std::mutex mutex;
    std::vector<SensorEvent> events;
    std::vector<QueuedValue> values;
};

// The sensor's hello record as the info topic carries it.
std::string info_hex(const nemlo::sim::HelloBytes& b) {
    // Eight bytes at two digits each, plus the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return hex;
}

// A sensor whose stream a previous run started and never stopped (killed
// mid-stream): the scheduler stops it and drains the line before hello, so
// the info record and every value are the sensor's own.
struct LeftoverCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool stream;
};
// GoogleTest finds this by argument lookup and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class GatewaySchedulerLeftoverStream : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(GatewaySchedulerLeftoverStream, StopsItAndDrainsTheLineBeforeHello) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 100000);
    nemlo::sim::SensorConfig config;
    config.hello = {0x4E, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    config.stream_interval = std::chrono::microseconds(500);
    nemlo::sim::ServerOptions options;
    options.baud = 115200;
    SensorServer sensor(config, options);
    sensor.model().set_fixed_value(0x1234);

    DeviceHandle leftover = nullptr;
    ASSERT_EQ(Nemlo_OpenPort(sensor.path().c_str(), 115200, &leftover), 1);
    ASSERT_EQ(Nemlo_StartStream(leftover, 1), 1);
    ASSERT_TRUE(sensor.wait_for_sent(400, std::chrono::milliseconds(5000)));
    ASSERT_EQ(Nemlo_ClosePort(leftover), 1);  // no stop: the sensor streams on

    Recorded r;
    Scheduler scheduler(
        queue,
        [&](SensorEvent e) {
            const std::lock_guard lock(r.mutex);
            r.events.push_back(std::move(e));
        },
        [](const QueuedValue&) {});
    SensorSpec spec = measuring("tank", sensor.path(), 10);
    spec.baud = 115200;
    spec.stream = GetParam().stream;
    if (spec.stream) spec.measure_every_ms = 0;
    scheduler.start({spec});
    ASSERT_TRUE(eventually([&] { return queue.last_seq("tank") >= 20; }));
    scheduler.stop();

    const std::lock_guard lock(r.mutex);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front().kind, SensorEvent::Kind::kInfo);
    const std::string info = render_payload(r.events.front());
    EXPECT_NE(info.find("\"hello\":\"" + info_hex(config.hello) + "\""), std::string::npos) << info;
    for (const auto& e : r.events)
        EXPECT_NE(e.kind, SensorEvent::Kind::kStatus) << state_name(e.state) << ": " << e.reason;
    for (const auto& v : queue.after(0, 100000)) ASSERT_EQ(v.value, 0x1234u) << "seq " << v.seq;
    // The first thing the sensor heard from the scheduler is the stop.
    const auto log = frames(sensor);
    const auto hello = std::find(log.begin(), log.end(), std::vector<std::uint8_t>{0x01, 0x81});
    ASSERT_NE(hello, log.end());
    ASSERT_NE(hello, log.begin());
    EXPECT_EQ(*(hello - 1), (std::vector<std::uint8_t>{0x01, 0x88}));
}

// Both ways of reading have to get past the leftover stream: single measures, and a stream of the
// scheduler's own started after it.
INSTANTIATE_TEST_SUITE_P(Cases, GatewaySchedulerLeftoverStream,
                         ::testing::Values(LeftoverCase{"measured", false}, LeftoverCase{"streamed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sensor that streams on whatever it is sent (another program's stream
// on a shared line, or one that ignores stop): nothing it sends is taken
// for a hello record or a value. The sensor is reported, with the words
// the other tools use, and tried again later.
TEST(GatewayScheduler, ASensorThatStreamsOnAfterTheStopIsNeverRead) {
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 1000);
    nemlo::sim::PseudoTerminal line;
    std::atomic<bool> done{false};
    std::thread babbler([&] {
        const auto result = nemlo::sim::wire::value_bytes(0xD204);
        while (!done) {
            (void)!::write(line.master_fd(), result.data(), result.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Events events;
    Scheduler scheduler(
        queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {});
    scheduler.start({measuring("babbler", line.slave_path(), 50)});
    const bool reported = eventually([&] { return !events.statuses("babbler").empty(); });
    scheduler.stop();
    done = true;
    babbler.join();
    ASSERT_TRUE(reported);
    const std::string status = events.statuses("babbler").front();
    EXPECT_NE(status.find(R"("state":"silent","reason":"sensor 1 is sending unrequested data (still streaming?) and )"
                          R"(went on after a stop on )" +
                          line.slave_path()),
              std::string::npos)
        << status;
    EXPECT_EQ(events.infos("babbler"), 0u);
    EXPECT_EQ(queue.last_seq("babbler"), 0);
}

TEST(GatewayScheduler, OpensAUsbSensorByItsConfiguredDescription) {
    ftdouble_reset();
    const TempDir dir;
    DurableQueue queue(dir.file("q.db"), 1000);
    SensorServer sensor;
    sensor.model().set_fixed_value(0x0ABC);
    ASSERT_EQ(ftdouble_add_device("Nemlo USB 7", sensor.path().c_str()), 1);
    Events events;
    {
        Scheduler scheduler(
            queue, [&](SensorEvent e) { events.add(std::move(e)); }, [](const QueuedValue&) {});
        SensorSpec spec;
        spec.name = "usb7";
        spec.usb = "Nemlo USB 7";
        spec.measure_every_ms = 10;
        scheduler.start({spec});
        ASSERT_TRUE(eventually([&] { return queue.last_seq("usb7") >= 3; }));
        scheduler.stop();
    }
    for (const auto& v : queue.after(0, 1000)) EXPECT_EQ(v.value, 0x0ABCu);
    EXPECT_TRUE(events.statuses("usb7").empty());
    {
        const std::lock_guard lock(events.mutex);
        ASSERT_FALSE(events.list.empty());
        // Plain data from the scheduler; the MQTT output renders it.
        const SensorEvent& info = events.list.front();
        EXPECT_EQ(info.kind, SensorEvent::Kind::kInfo);
        EXPECT_EQ(info.where, "usb:Nemlo USB 7");
        EXPECT_EQ(info.address, 1);
        EXPECT_NE(render_payload(info).find(R"("port":"usb:Nemlo USB 7")"), std::string::npos) << render_payload(info);
    }
    // The bridge was opened by the description exactly as configured.
    bool opened = false;
    for (std::size_t i = 0; i < ftdouble_call_count(); ++i) {
        FtDoubleCall call{};
        ASSERT_EQ(ftdouble_get_call(i, &call), 1);
        if (std::string(call.function) != "FT_W32_CreateFile") continue;
        EXPECT_STREQ(call.name, "Nemlo USB 7");
        opened = opened || call.result == 1;
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(ftdouble_open_handles(), 0u);
    ftdouble_reset();
}

}  // namespace
