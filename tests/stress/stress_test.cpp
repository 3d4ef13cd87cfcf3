// Many threads through the shared library at once, on six simulated sensors
// of both families: three on serial ports, three behind USB bridges (the D2XX
// double). Two sensors of each family are shared by eight threads, every
// thread using one serial and one USB sensor; the third of each family
// belongs to one thread that also streams from it.
//
// Every sensor is told apart by its address, its hello record, its parameter
// cells and the range its measured values come from, so a reply handed to
// the wrong caller shows. Afterwards the sensors' wire logs and the double's
// call records show whether the library's one lock kept exchanges apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Nemlo.h"
#include "families.h"
#include "ftd2xx_double.h"
#include "sensor_server.h"

namespace nemlo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The workload. Exchanges are serialised, so the run lasts about as long as
// all of them together; a serial exchange spends 10 ms on every request byte,
// hence the few serial operations among the shared threads' ones.
constexpr int kSharedThreads = 8;
constexpr int kSharedOps = 130;
constexpr int kSerialEvery = 13;
constexpr int kOwnerOps = 420;
constexpr int kStreamReads = 20;
constexpr auto kStreamInterval = 3ms;
// Well above the run's length even under a sanitizer; a run that has not
// ended by then is stuck.
constexpr auto kWatchdog = 50s;

constexpr std::uint32_t kBaud = 115200;
constexpr std::uint8_t kSentinel = 0xA5;

// Each thread owns 16 parameter cells on every shared sensor it uses; the
// lower half of every sensor's cells is only ever read.
constexpr int kReadOnlyCells = 0x80;
constexpr int kScratchPerThread = 16;

// A paced serial request byte keeps the lock for at least 10 ms after it is
// written. A sensor sees a byte some time after it was written, the server
// thread's latency: typically tens of microseconds, but some milliseconds on
// a loaded machine under a sanitizer. This much is allowed for.
constexpr std::int64_t kPaceNs = 10'000'000;
constexpr std::int64_t kServerLagNs = 9'000'000;

std::int64_t ns_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct SensorPlan {
    bool usb;
    std::int32_t address;
    std::uint16_t first_value;
    std::uint32_t values;  // how many distinct values its sawtooth has
};

// Value ranges never overlap; the owned sensors (2 and 5, one thread each)
// stream and so draw more.
constexpr std::array<SensorPlan, 6> kPlans = {{
    {false, 0x11, 0x0000, 0x2000},
    {false, 0x22, 0x2000, 0x2000},
    {false, 0x33, 0x4000, 0x4000},
    {true, 0x44, 0x8000, 0x2000},
    {true, 0x55, 0xA000, 0x2000},
    {true, 0x66, 0xC000, 0x4000},
}};
constexpr std::size_t kSerialOwned = 2;
constexpr std::size_t kUsbOwned = 5;

struct Sensor {
    explicit Sensor(std::size_t i) : index(i), plan(kPlans[i]) {
        const auto k = static_cast<std::uint8_t>(i);
        // d0 and d1 alone tell the sensors apart; the rest differ too.
        const auto d = [k](int base, int step) { return static_cast<std::uint8_t>(base + step * k); };
        hello = {0x4E, k, d(0x10, 1), d(0xC0, 1), d(0x3A, 5), 0x5C, d(0x70, 3), 0x0F};
        for (std::size_t j = 0; j < cells.size(); ++j) cells[j] = static_cast<std::uint8_t>(j * 37 + i * 101 + 0x5B);
        description = "Nemlo Stress USB " + std::to_string(i);

        sim::SensorConfig config;
        config.address = plan.address;
        config.hello = hello;
        config.parameters = cells;
        config.stream_interval = kStreamInterval;
        config.waveform.shape = sim::Waveform::Shape::kSawtooth;
        config.waveform.offset = plan.first_value;
        config.waveform.step = 1;
        config.waveform.period = plan.values;
        sim::ServerOptions options;
        options.baud = 0;
        // The wire log stays on: a few thousand frames and some ten thousand
        // stream bytes. The owned sensors' results must never be dropped, or
        // the count of what is still to be read goes wrong.
        options.record_wire_log = true;
        options.max_pending_output = std::size_t{1} << 20;
        server = std::make_unique<sim::SensorServer>(config, options);
        // Counts what the sensor sends, on the server thread.
        server->set_reply_filter([this](const sim::LoggedFrame* request, std::vector<std::uint8_t> bytes) {
            bytes_out += bytes.size();
            if (request == nullptr) ++stream_results;
            return bytes;
        });
    }
    Sensor(const Sensor&) = delete;
    Sensor& operator=(const Sensor&) = delete;

    const Family& family() const { return plan.usb ? kUsbFamily : kSerialFamily; }
    bool in_range(std::uint16_t v) const {
        return v >= plan.first_value && static_cast<std::uint32_t>(v - plan.first_value) < plan.values;
    }

    const std::size_t index;
    const SensorPlan plan;
    sim::HelloBytes hello{};
    sim::ParameterCells cells{};
    std::string description;
    DeviceHandle handle = nullptr;
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> stream_results{0};
    // Frames the successful calls sent, as the callers count them.
    std::atomic<std::uint64_t> frames_sent{0};
    // Last, so it stops before the counters its filter uses go.
    std::unique_ptr<sim::SensorServer> server;
};

// One worker thread's view of one sensor it uses.
struct Use {
    Sensor* sensor = nullptr;
    int scratch_first = 0;  // its own cells
    int scratch_count = 0;
    std::vector<std::uint8_t> shadow;   // what its own cells hold
    std::vector<std::uint16_t> values;  // measured and streamed, in order
    std::uint64_t stream_read = 0;
};

class Worker {
public:
    Worker(int id, std::uint32_t seed) : id_(id), rng_(seed) {}

    void add_use(Sensor& s, int first, int count) {
        Use u;
        u.sensor = &s;
        u.scratch_first = first;
        u.scratch_count = count;
        u.shadow.assign(s.cells.begin() + first, s.cells.begin() + first + count);
        uses_.push_back(std::move(u));
    }

    void run_shared() {
        for (int i = 0; i < kSharedOps; ++i) {
            Use& u = (i % kSerialEvery == kSerialEvery - 1) ? uses_[0] : uses_[1];
            shared_op(u);
            progress_ = i + 1;
        }
    }

    void run_owner() {
        Use& u = uses_[0];
        int cycle = 0;
        while (calls_ < kOwnerOps) {
            stream_session(u);
            own_op(u, cycle++);
            progress_ = static_cast<int>(calls_);
        }
    }

    int id() const { return id_; }
    int progress() const { return progress_; }
    std::uint64_t calls() const { return calls_; }
    const std::vector<std::string>& errors() const { return errors_; }
    std::size_t error_count() const { return error_count_; }
    const std::vector<Use>& uses() const { return uses_; }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void fail(const Use& u, const std::string& what) {
        ++error_count_;
        if (errors_.size() < 8) {
            errors_.push_back("thread " + std::to_string(id_) + ", " + u.sensor->family().name + " sensor " +
                              std::to_string(u.sensor->index) + ", call " + std::to_string(calls_) + ": " + what);
        }
    }
    // Counts one call; on success also the frames it sent.
    bool ok(Use& u, std::int32_t result, int frames, const char* what) {
        ++calls_;
        if (result == 1) {
            u.sensor->frames_sent += static_cast<std::uint64_t>(frames);
            return true;
        }
        fail(u, std::string(what) + " returned " + std::to_string(result));
        return false;
    }

    void take_value(Use& u, std::uint16_t v, const char* what) {
        if (!u.sensor->in_range(v)) fail(u, std::string(what) + " value " + std::to_string(v) + " from another sensor");
        // One sawtooth per sensor and no wrap-around in this run: every
        // caller sees its sensor's values rising.
        if (!u.values.empty() && v <= u.values.back())
            fail(u, std::string(what) + " value " + std::to_string(v) + " after " + std::to_string(u.values.back()));
        u.values.push_back(v);
    }

    void hello(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        HelloRecord r;
        std::memset(&r, 0, sizeof r);
        if (ok(u, f.hello(s.handle, s.plan.address, &r), 1, "hello") && !same_record(r, s.hello))
            fail(u, "hello record of another sensor");
    }

    void measure(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        std::uint16_t v = 0;
        if (ok(u, f.measure(s.handle, s.plan.address, &v), 1, "measure")) take_value(u, v, "measure");
    }

    // A latched value goes to whichever caller measures next; it was drawn
    // after that caller's previous value, so the rising order still holds.
    bool lock_result(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        return ok(u, f.lock_result(s.handle, s.plan.address), 1, "lock result");
    }

    void lock_and_measure(Use& u) {
        if (lock_result(u)) measure(u);
    }

    static std::uint32_t little_endian(const std::uint8_t* bytes, int count) {
        std::uint32_t v = 0;
        for (int k = 0; k < count; ++k) v |= std::uint32_t{bytes[k]} << (8 * k);
        return v;
    }

    void read_code(Use& u, int max_count) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        const int count = pick(1, max_count);
        const int first = pick(0, kReadOnlyCells - count);
        std::int32_t value = -1;
        if (ok(u, f.read_parameter(s.handle, s.plan.address, NEMLO_PARAMETER_CODE(first, count), &value), count,
               "read parameter") &&
            static_cast<std::uint32_t>(value) != little_endian(&s.cells[static_cast<std::size_t>(first)], count))
            fail(u, "read parameter at " + std::to_string(first) + " gave " + std::to_string(value));
    }

    void read_run(Use& u, int max_count) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        const int count = pick(1, max_count);
        const int first = pick(0, kReadOnlyCells - count);
        std::array<std::uint8_t, 12> data;
        data.fill(kSentinel);
        if (!ok(u, f.read_custom_parameter(s.handle, s.plan.address, first, count, data.data()), count, "read run"))
            return;
        const auto* want = &s.cells[static_cast<std::size_t>(first)];
        if (!std::equal(data.begin(), data.begin() + count, want)) fail(u, "read run of other cells");
        if (!std::all_of(data.begin() + count, data.end(), [](std::uint8_t b) { return b == kSentinel; }))
            fail(u, "read run wrote past its count");
    }

    // A code write into the thread's own cells, read back the same way.
    void write_code(Use& u, int max_count) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        const int count = pick(1, std::min(max_count, u.scratch_count));
        const int offset = pick(0, u.scratch_count - count);
        const int first = u.scratch_first + offset;
        const auto value = static_cast<std::uint32_t>(rng_());
        const std::int32_t code = NEMLO_PARAMETER_CODE(first, count);
        if (!ok(u, f.write_parameter(s.handle, s.plan.address, code, static_cast<std::int32_t>(value)), count,
                "write parameter"))
            return;
        for (int k = 0; k < count; ++k)
            u.shadow[static_cast<std::size_t>(offset + k)] = static_cast<std::uint8_t>(value >> (8 * k));
        std::int32_t back = -1;
        if (ok(u, f.read_parameter(s.handle, s.plan.address, code, &back), count, "read parameter back") &&
            static_cast<std::uint32_t>(back) != little_endian(&u.shadow[static_cast<std::size_t>(offset)], count))
            fail(u, "parameter written at " + std::to_string(first) + " read back as " + std::to_string(back));
    }

    // A run written into the thread's own cells and read back as a run.
    void write_run(Use& u, int max_count) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        const int count = pick(1, std::min(max_count, u.scratch_count));
        const int offset = pick(0, u.scratch_count - count);
        const int first = u.scratch_first + offset;
        std::array<std::uint8_t, 8> data{};
        for (int k = 0; k < count; ++k) data[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(rng_());
        if (!ok(u, f.write_custom_parameter(s.handle, s.plan.address, first, count, data.data()), count, "write run"))
            return;
        std::copy_n(data.begin(), count, u.shadow.begin() + offset);
        std::array<std::uint8_t, 8> back;
        back.fill(kSentinel);
        if (ok(u, f.read_custom_parameter(s.handle, s.plan.address, first, count, back.data()), count,
               "read run back") &&
            !std::equal(back.begin(), back.begin() + count, u.shadow.begin() + offset))
            fail(u, "run written at " + std::to_string(first) + " read back differently");
    }

    void flush(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        ok(u, f.flush_to_flash(s.handle, s.plan.address), 1, "flash save");
    }

    // A raw hello: the reply bytes come through unchanged.
    void raw_hello(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        const std::uint8_t request[] = {static_cast<std::uint8_t>(s.plan.address), 0x81};
        std::array<std::uint8_t, 20> reply;
        reply.fill(kSentinel);
        std::uint32_t length = 16;
        if (!ok(u, f.custom_cmd(s.handle, request, 2, reply.data(), &length), 1, "raw hello")) return;
        const auto want = hello_reply_bytes(s.hello);
        if (length != 16 || !std::equal(want.begin(), want.end(), reply.begin()))
            fail(u, "raw hello reply of another sensor (" + std::to_string(length) + " bytes)");
        if (!std::all_of(reply.begin() + 16, reply.end(), [](std::uint8_t b) { return b == kSentinel; }))
            fail(u, "raw hello wrote past the reply length");
    }

    void shared_op(Use& u) {
        // Serial parameter exchanges cost 40 to 60 ms a byte: short ones only.
        const int max_count = u.sensor->plan.usb ? 4 : 1;
        const int max_run = u.sensor->plan.usb ? 8 : 2;
        const int k = pick(0, 99);
        if (k < 26) hello(u);
        else if (k < 38) measure(u);
        else if (k < 44) lock_result(u);
        else if (k < 49) lock_and_measure(u);
        else if (k < 69) read_code(u, max_count);
        else if (k < 83) read_run(u, max_run);
        else if (k < 89) write_code(u, max_count);
        else if (k < 93) write_run(u, max_run);
        else if (k < 96) flush(u);
        else raw_hello(u);
    }

    // Start, read a few results, stop, and make sure nothing of the stream
    // is left for the next exchange.
    void stream_session(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        if (!ok(u, f.start_stream(s.handle, s.plan.address), 1, "start stream")) return;
        for (int r = 0; r < kStreamReads; ++r) read_stream_result(u, r == 0);
        if (!ok(u, f.stop_stream(s.handle, s.plan.address), 1, "stop stream")) return;

        // The sensor has taken the stop in and put its last results on the
        // line (stream state changes travel over the wire only).
        const auto deadline = Clock::now() + 3s;
        while (s.server->model().streaming() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        if (s.server->model().streaming()) return fail(u, "the sensor never saw the stop");
        if (!s.server->wait_for_sent(static_cast<std::size_t>(s.bytes_out.load()), 3s))
            return fail(u, "the sensor's last results never went out");
        // The stop returned once the line was quiet: whatever of the stream
        // had not been read was dropped then, and the next exchange (of
        // either family, the raw one too) finds nothing of it.
        u.stream_read = s.stream_results.load();
    }

    void read_stream_result(Use& u, bool first) {
        std::uint16_t v = 0;
        if (!ok(u, u.sensor->family().get_stream_measure(u.sensor->handle, &v), 0, "stream read")) return;
        ++u.stream_read;
        check_stream_value(u, v, first);
    }

    // Results of one stream come one sample apart.
    void check_stream_value(Use& u, std::uint16_t v, bool first) {
        if (!first && !u.values.empty() && v != u.values.back() + 1)
            fail(u, "stream result " + std::to_string(v) + " after " + std::to_string(u.values.back()));
        take_value(u, v, "stream");
    }

    // The owner's other operations, its own cells all to itself, and a
    // flash round trip now and then.
    void own_op(Use& u, int cycle) {
        const bool usb = u.sensor->plan.usb;
        switch (cycle % 6) {
            case 0: hello(u); break;
            case 1: measure(u); break;
            case 2: lock_and_measure(u); break;
            case 3: write_code(u, usb ? 4 : 1); break;
            case 4:
                // The serial raw command keeps buffered bytes, and a result
                // or two may have come in after the stop's purge: an
                // exchange that purges goes first.
                if (!usb) hello(u);
                raw_hello(u);
                break;
            default:
                if (usb || cycle % 12 == 5) flash_round_trip(u);
                else read_code(u, 1);
                break;
        }
    }

    // Save, spoil one cell, restore: the saved cell comes back.
    void flash_round_trip(Use& u) {
        Sensor& s = *u.sensor;
        const Family& f = s.family();
        const int offset = pick(0, u.scratch_count - 1);
        const int first = u.scratch_first + offset;
        const auto saved = static_cast<std::uint8_t>(rng_());
        const std::int32_t code = NEMLO_PARAMETER_CODE(first, 1);
        if (!ok(u, f.write_parameter(s.handle, s.plan.address, code, saved), 1, "write parameter") ||
            !ok(u, f.flush_to_flash(s.handle, s.plan.address), 1, "flash save") ||
            !ok(u, f.write_parameter(s.handle, s.plan.address, code, saved ^ 0xFF), 1, "write parameter") ||
            !ok(u, f.restore_from_flash(s.handle, s.plan.address), 1, "flash restore"))
            return;
        u.shadow[static_cast<std::size_t>(offset)] = saved;
        std::int32_t back = -1;
        if (ok(u, f.read_parameter(s.handle, s.plan.address, code, &back), 1, "read parameter") && back != saved)
            fail(u, "restored cell " + std::to_string(first) + " holds " + std::to_string(back));
    }

    const int id_;
    std::mt19937 rng_;
    std::vector<Use> uses_;
    std::atomic<int> progress_{0};
    std::uint64_t calls_ = 0;
    std::vector<std::string> errors_;
    std::size_t error_count_ = 0;
};

// Moments something happened on one sensor's line or in the D2XX double.
struct Event {
    std::int64_t ns;
    std::size_t sensor;
    bool operator<(const Event& o) const { return ns < o.ns; }
};

// Events of sensors other than `sensor` in [lo, hi].
std::vector<Event> others_within(const std::vector<Event>& sorted, std::size_t sensor, std::int64_t lo,
                                 std::int64_t hi) {
    std::vector<Event> found;
    if (lo > hi) return found;
    for (auto it = std::lower_bound(sorted.begin(), sorted.end(), Event{lo, 0}); it != sorted.end() && it->ns <= hi;
         ++it)
        if (it->sensor != sensor) found.push_back(*it);
    return found;
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        ftdouble_reset();
        for (std::size_t i = 0; i < kPlans.size(); ++i) sensors_.push_back(std::make_unique<Sensor>(i));
        for (auto& s : sensors_) {
            if (s->plan.usb) {
                ASSERT_EQ(ftdouble_add_device(s->description.c_str(), s->server->path().c_str()), 1);
                ASSERT_EQ(Nemlo_FTDI_OpenPort(s->description.c_str(), kBaud, &s->handle), 1) << s->description;
            } else {
                ASSERT_EQ(Nemlo_OpenPort(s->server->path().c_str(), kBaud, &s->handle), 1) << s->server->path();
            }
        }
    }
    void TearDown() override {
        for (auto& s : sensors_)
            if (s->handle != nullptr) s->family().close_port(s->handle);
        ftdouble_reset();
        sensors_.clear();
    }

    std::size_t sensor_of_handle(void* h) const {
        for (const auto& s : sensors_)
            if (s->handle == h) return s->index;
        return kPlans.size();
    }

    std::vector<std::unique_ptr<Sensor>> sensors_;
};

TEST_F(Stress, ThreadsOnSensorsOfBothFamiliesGetTheirOwnRepliesAndTakeTurns) {
    // Threads 0..7 share the serial sensors 0 and 1 and the USB sensors 3
    // and 4, each with a different partner; 8 and 9 own sensors 2 and 5.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < kSharedThreads; ++t) {
        auto w = std::make_unique<Worker>(t, 0x5EED0000u + static_cast<std::uint32_t>(t));
        const int scratch = kReadOnlyCells + kScratchPerThread * t;
        w->add_use(*sensors_[static_cast<std::size_t>(t % 2)], scratch, kScratchPerThread);
        w->add_use(*sensors_[static_cast<std::size_t>(3 + (t / 2) % 2)], scratch, kScratchPerThread);
        workers.push_back(std::move(w));
    }
    for (std::size_t owned : {kSerialOwned, kUsbOwned}) {
        auto w =
            std::make_unique<Worker>(static_cast<int>(workers.size()), 0x0DD00000u + static_cast<std::uint32_t>(owned));
        w->add_use(*sensors_[owned], kReadOnlyCells, 256 - kReadOnlyCells);
        workers.push_back(std::move(w));
    }

    const std::size_t calls_before = ftdouble_call_count();
    std::latch go(static_cast<std::ptrdiff_t>(workers.size()) + 1);
    std::mutex m;
    std::condition_variable cv;
    std::size_t finished = 0;
    std::vector<std::thread> threads;
    for (auto& w : workers) {
        threads.emplace_back([&, worker = w.get()] {
            go.arrive_and_wait();
            if (worker->id() < kSharedThreads) worker->run_shared();
            else worker->run_owner();
            const std::lock_guard lock(m);
            ++finished;
            cv.notify_all();
        });
    }
    const auto start = Clock::now();
    go.arrive_and_wait();
    {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, kWatchdog, [&] { return finished == workers.size(); })) {
            // Threads stuck inside the library cannot be joined or cancelled:
            // say where everyone got to and end the process.
            std::fprintf(
                stderr, "stress run stuck after %lld s:\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
            for (const auto& w : workers) std::fprintf(stderr, "  thread %d at operation %d\n", w->id(), w->progress());
            std::fflush(stderr);
            std::abort();
        }
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::uint64_t calls = 0;
    for (const auto& w : workers) {
        calls += w->calls();
        EXPECT_EQ(w->error_count(), 0u) << "thread " << w->id();
        for (const auto& e : w->errors()) ADD_FAILURE() << e;
    }
    EXPECT_GE(calls, 2000u);
    std::printf("%llu calls by %zu threads in %.1f s\n", static_cast<unsigned long long>(calls), workers.size(),
                seconds);

    // Every value a sensor produced reached one caller only.
    for (const auto& s : sensors_) {
        std::vector<std::uint16_t> all;
        for (const auto& w : workers)
            for (const auto& u : w->uses())
                if (u.sensor == s.get()) all.insert(all.end(), u.values.begin(), u.values.end());
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
            << "a value of sensor " << s->index << " reached two callers";
    }

    // Each sensor saw exactly the frames its callers sent, whole and addressed
    // to it, with nothing in between.
    std::vector<sim::WireLog> logs;
    for (const auto& s : sensors_) {
        logs.push_back(s->server->wire_log());
        const sim::WireLog& log = logs.back();
        EXPECT_TRUE(log.only_whole_frames()) << "sensor " << s->index;
        EXPECT_EQ(log.frames.size(), s->frames_sent.load()) << "sensor " << s->index;
        EXPECT_EQ(
            std::count_if(log.frames.begin(), log.frames.end(), [](const sim::LoggedFrame& f) { return !f.addressed; }),
            0)
            << "sensor " << s->index;
        EXPECT_EQ(s->server->model().counters().discarded, 0u) << "sensor " << s->index;
    }

    // The double was never entered by two threads at once: its calls during
    // the run (all exchanges; nothing was opened or closed) are disjoint.
    std::vector<FtDoubleCall> usb_calls;
    for (std::size_t i = calls_before; i < ftdouble_call_count(); ++i) {
        FtDoubleCall c;
        ASSERT_EQ(ftdouble_get_call(i, &c), 1);
        usb_calls.push_back(c);
    }
    std::sort(usb_calls.begin(), usb_calls.end(),
              [](const FtDoubleCall& a, const FtDoubleCall& b) { return a.start_ns < b.start_ns; });
    std::size_t overlaps = 0;
    for (std::size_t i = 1; i < usb_calls.size(); ++i) {
        if (usb_calls[i].start_ns < usb_calls[i - 1].end_ns && ++overlaps <= 5)
            ADD_FAILURE() << usb_calls[i - 1].function << " on " << usb_calls[i - 1].handle << " overlaps "
                          << usb_calls[i].function << " on " << usb_calls[i].handle;
    }
    EXPECT_EQ(overlaps, 0u);

    // A paced serial request of n bytes holds the lock from its first byte
    // to 10 ms after its last one, the first byte at least (n - 1) * 10 ms
    // before the last. The sensor saw the last byte at t, up to a server lag
    // after it went out. So within [t - (n - 1) * 10 ms, t + 10 ms - lag]
    // the double is not called, and within the part of it a lag later no
    // other serial sensor completes a frame. (The double's own time stamps
    // stand for the USB sensors' frames: they have no lag.)
    std::vector<Event> frame_events, call_events;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (sensors_[i]->plan.usb) continue;
        for (const auto& f : logs[i].frames) frame_events.push_back({ns_of(f.seen), i});
    }
    for (const auto& c : usb_calls) {
        const std::size_t owner = sensor_of_handle(c.handle);
        call_events.push_back({static_cast<std::int64_t>(c.start_ns), owner});
        call_events.push_back({static_cast<std::int64_t>(c.end_ns), owner});
    }
    std::sort(frame_events.begin(), frame_events.end());
    std::sort(call_events.begin(), call_events.end());
    std::size_t intrusions = 0, windows = 0;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (sensors_[i]->plan.usb) continue;
        for (const auto& f : logs[i].frames) {
            // Start and stop stream go out in one write, unpaced.
            if (f.bytes.size() < 2 || f.bytes[1] == 0x87 || f.bytes[1] == 0x88) continue;
            ++windows;
            const std::int64_t t = ns_of(f.seen);
            const auto paced = static_cast<std::int64_t>(f.bytes.size() - 1) * kPaceNs;
            auto frames = others_within(frame_events, i, t - paced + kServerLagNs, t + kPaceNs - kServerLagNs);
            auto calls_in = others_within(call_events, i, t - paced, t + kPaceNs - kServerLagNs);
            if (!frames.empty() || !calls_in.empty()) {
                if (++intrusions <= 5)
                    ADD_FAILURE() << "while sensor " << i << " took a " << f.bytes.size() << "-byte frame, "
                                  << frames.size() << " frames and " << calls_in.size()
                                  << " double calls of other sensors (first on sensor "
                                  << (frames.empty() ? calls_in[0].sensor : frames[0].sensor) << ")";
            }
        }
    }
    EXPECT_EQ(intrusions, 0u) << "in " << windows << " paced frames";
    EXPECT_GT(windows, 100u);
}

}  // namespace
}  // namespace nemlo::test
