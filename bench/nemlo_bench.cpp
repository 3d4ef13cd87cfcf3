// nemlo_bench: how close each operation comes to what the protocol and the
// line allow, against the simulated sensor on a pseudo-terminal, for both
// families (USB through the D2XX test double, its latency 0).
//
//   nemlo_bench                     9600 and 115200 baud, targets checked
//   nemlo_bench --quick             115200 only, two runs per case, no targets
//   nemlo_bench --baud N            one line speed (repeatable)
//   nemlo_bench --family serial|usb --op hello|measure|read|write|flash|stream
//                                   one family, one operation
//   nemlo_bench --timer-slack-ns N  the calling thread's timer slack during
//                                   the measured calls (default: untouched)
//   nemlo_bench --slow-drain        only the serial runs with a drain that
//                                   costs a jiffy, as a real UART's does (a
//                                   full run has them after the others)
//
// Prints one Markdown table and the notes under it on stdout, progress on
// stderr. Exit status 1 when an operation failed or returned wrong data (a
// missed target is reported, never a failure), 2 for bad usage.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Nemlo.h"
#include "alloc_counter.h"
#include "exchange_model.h"
#include "slow_drain.h"
#include "sensor_server.h"

#include "ftd2xx_double.h"

namespace nemlo::bench {
namespace {

using sim::SensorConfig;
using sim::SensorServer;
using sim::ServerOptions;

// ---- Targets ----------------------------------------------------------------

constexpr double kSerialTimeTolerance = 0.005;  // serial: median within 0.5% of the limit
constexpr double kUsbTimeTolerance = 0.01;      // USB (the double): within 1%
constexpr double kCpuShareTarget = 2.0;      // percent of the wall time
constexpr double kStreamShareTarget = 98.0;  // percent of the line's result rate (serial)

constexpr std::int32_t kAddress = 1;
constexpr const char* kDescription = "Nemlo Bench Sensor";
constexpr std::uint32_t kStreamResults = 1000;
// Below one result's wire time, so the sensor always has the next result
// ready when the line frees and the line is what limits the stream.
constexpr double kStreamIntervalShare = 0.9;
// Full runs aim at about this much measured time per case.
constexpr double kCaseBudgetMs = 1500.0;
constexpr int kMinRepeats = 20;
constexpr int kMaxRepeats = 200;

constexpr std::uint16_t kMeasuredValue = 0x1234;
constexpr std::uint8_t kReadFirst = 0x10;
constexpr std::int32_t kReadValue = 0x44332211;
constexpr std::uint8_t kWriteFirst = 0x20;
constexpr std::int32_t kWriteValue = 0x5A6B7C8D;

// ---- Clocks -------------------------------------------------------------------

double clock_ms(clockid_t clock) noexcept {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}
double wall_ms() noexcept { return clock_ms(CLOCK_MONOTONIC); }
// The calling thread only: the simulator's thread is not ours to charge,
// and a library that spins shows here.
double thread_cpu_ms() noexcept { return clock_ms(CLOCK_THREAD_CPUTIME_ID); }

void pause_ms(double ms) noexcept {
    if (ms <= 0) return;
    const auto ns = static_cast<long long>(ms * 1e6);
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- The two families -------------------------------------------------------

enum class Family { kSerial, kUsb };

const char* family_name(Family f) { return f == Family::kSerial ? "serial" : "USB"; }

struct Api {
    std::int32_t (*hello)(DeviceHandle, std::int32_t, HelloRecord*);
    std::int32_t (*measure)(DeviceHandle, std::int32_t, std::uint16_t*);
    std::int32_t (*read_parameter)(DeviceHandle, std::int32_t, std::int32_t, std::int32_t*);
    std::int32_t (*write_parameter)(DeviceHandle, std::int32_t, std::int32_t, std::int32_t);
    std::int32_t (*flush_to_flash)(DeviceHandle, std::int32_t);
    std::int32_t (*start_stream)(DeviceHandle, std::int32_t);
    std::int32_t (*stop_stream)(DeviceHandle, std::int32_t);
    std::int32_t (*get_stream_measure)(DeviceHandle, std::uint16_t*);
    std::int32_t (*close)(DeviceHandle);
};

constexpr Api kSerialApi{&Nemlo_HelloCmd,       &Nemlo_Measure,          &Nemlo_ReadParameter,
                         &Nemlo_WriteParameter, &Nemlo_FlushToFlash,     &Nemlo_StartStream,
                         &Nemlo_StopStream,     &Nemlo_GetStreamMeasure, &Nemlo_ClosePort};
constexpr Api kUsbApi{&Nemlo_FTDI_HelloCmd,       &Nemlo_FTDI_Measure,          &Nemlo_FTDI_ReadParameter,
                      &Nemlo_FTDI_WriteParameter, &Nemlo_FTDI_FlushToFlash,     &Nemlo_FTDI_StartStream,
                      &Nemlo_FTDI_StopStream,     &Nemlo_FTDI_GetStreamMeasure, &Nemlo_FTDI_ClosePort};

const Api& api_of(Family f) { return f == Family::kSerial ? kSerialApi : kUsbApi; }

ServerOptions server_options(std::uint32_t baud) {
    ServerOptions o;
    o.baud = baud;
    o.record_wire_log = false;
    return o;
}

// A simulated sensor whose thread sleeps with a timer slack of 1 ns instead
// of the default 50 us, so its bytes leave closer to their wire times. The
// thread inherits the slack of the one that starts it; the caller's own is
// restored at once and stays what an application's thread has.
std::unique_ptr<SensorServer> start_sensor(SensorConfig config, std::uint32_t baud) {
    const int caller_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::unique_ptr<SensorServer> server;
    try {
        server = std::make_unique<SensorServer>(std::move(config), server_options(baud));
    } catch (...) {
        (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(caller_slack), 0, 0, 0);
        throw;
    }
    (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(caller_slack), 0, 0, 0);
    return server;
}

// A simulated sensor with wire time emulated at `baud`, and the library's
// connection to it (for USB, through the double, which then holds the port).
class Session {
public:
    Session(Family family, std::uint32_t baud, SensorConfig config)
        : family_(family), server_(start_sensor(std::move(config), baud)) {
        if (family == Family::kSerial) {
            open_ = Nemlo_OpenPort(server_->path().c_str(), baud, &handle_) == 1;
            return;
        }
        ftdouble_reset();
        ftdouble_set_latency_ms(0);
        open_ = ftdouble_add_device(kDescription, server_->path().c_str()) == 1 &&
                Nemlo_FTDI_OpenPort(kDescription, baud, &handle_) == 1;
    }
    ~Session() {
        if (open_) (void)api_of(family_).close(handle_);
        if (family_ == Family::kUsb) ftdouble_reset();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool open() const { return open_; }
    DeviceHandle handle() const { return handle_; }
    SensorServer& server() { return *server_; }

private:
    Family family_;
    std::unique_ptr<SensorServer> server_;
    DeviceHandle handle_ = nullptr;
    bool open_ = false;
};

// The double's record of calls served since its last reset (0 without it).
std::size_t double_call_count() {
    return ftdouble_call_count();
}

// ---- Operations -----------------------------------------------------------------

enum class Op { kHello, kMeasure, kReadParameter, kWriteParameter, kFlashSave, kStream };

const char* op_name(Op op) {
    switch (op) {
        case Op::kHello: return "hello";
        case Op::kMeasure: return "measure";
        case Op::kReadParameter: return "read parameter (4 bytes)";
        case Op::kWriteParameter: return "write parameter (4 bytes)";
        case Op::kFlashSave: return "flash save";
        case Op::kStream: return "stream of 1000 results";
    }
    return "?";
}

// The library's steps for each operation (see exchange_model.h): hello
// reads 16 bytes, measure 4 after 10 ms, a 4-byte parameter read is four
// one-byte exchanges of a 4-byte request and a 2-byte reply, a 4-byte write
// four 6-byte frames and 10 ms, a flash save a 4-byte request and after
// 10 ms its 2-byte acknowledgement.
std::vector<Step> steps_of(Family family, Op op) {
    const Step::Kind write = family == Family::kSerial ? Step::Kind::kPacedWrite : Step::Kind::kBurstWrite;
    const double lead_in = family == Family::kSerial ? 0.0 : 1.0;
    const auto w = [&](std::uint32_t bytes, std::uint32_t reply) { return Step{write, bytes, reply, 0}; };
    const auto r = [&](std::uint32_t bytes) { return Step{Step::Kind::kRead, bytes, 0, lead_in}; };
    const Step pause{Step::Kind::kSleep, 0, 0, 10.0};
    switch (op) {
        case Op::kHello: return {w(2, 16), r(16)};
        case Op::kMeasure: return {w(2, 4), pause, r(4)};
        case Op::kReadParameter: return {w(4, 2), r(2), w(4, 2), r(2), w(4, 2), r(2), w(4, 2), r(2)};
        case Op::kWriteParameter: return {w(6, 0), w(6, 0), w(6, 0), w(6, 0), pause};
        case Op::kFlashSave: return {w(4, 2), pause, r(2)};
        case Op::kStream: return {};
    }
    return {};
}

SensorConfig sensor_config() {
    SensorConfig config;
    config.address = kAddress;
    config.waveform.shape = sim::Waveform::Shape::kFixed;
    config.waveform.offset = kMeasuredValue;
    for (std::uint32_t i = 0; i < 4; ++i) {
        config.parameters[kReadFirst + i] =
            static_cast<std::uint8_t>(static_cast<std::uint32_t>(kReadValue) >> (8 * i));
    }
    return config;
}

bool hello_matches(const HelloRecord& r) {
    const sim::HelloBytes& d = sim::kDefaultHello;
    return r.byte0 == d[0] && r.byte1 == d[1] && r.word0 == (d[2] | d[3] << 8) && r.word1 == (d[4] | d[5] << 8) &&
           r.word2 == (d[6] | d[7] << 8);
}

// One call of the operation; true when it succeeded with the right data.
bool call_once(const Api& api, DeviceHandle h, Op op) {
    switch (op) {
        case Op::kHello: {
            HelloRecord record{};
            return api.hello(h, kAddress, &record) == 1 && hello_matches(record);
        }
        case Op::kMeasure: {
            std::uint16_t value = 0;
            return api.measure(h, kAddress, &value) == 1 && value == kMeasuredValue;
        }
        case Op::kReadParameter: {
            std::int32_t value = 0;
            return api.read_parameter(h, kAddress, NEMLO_PARAMETER_CODE(kReadFirst, 4), &value) == 1 &&
                   value == kReadValue;
        }
        case Op::kWriteParameter:
            return api.write_parameter(h, kAddress, NEMLO_PARAMETER_CODE(kWriteFirst, 4), kWriteValue) == 1;
        case Op::kFlashSave: return api.flush_to_flash(h, kAddress) == 1;
        case Op::kStream: return false;
    }
    return false;
}

// ---- Measuring ------------------------------------------------------------------

struct Measured {
    std::vector<double> durations_ms;  // one per run
    double cpu_ms = 0;                 // the calling thread's, over the measured calls
    double wall_ms = 0;
    AllocCount allocs{};
    std::uint64_t calls = 0;         // library calls measured
    std::uint64_t double_calls = 0;  // USB: calls the library made into the D2XX double meanwhile
    std::uint64_t drains = 0;        // tcdrain calls on the calling thread meanwhile
    std::string failure;             // empty: every call succeeded with the right data
};

struct Timed {
    double wall_ms;
    double cpu_ms;
    AllocCount allocs;
};

// When positive, the calling thread's timer slack during the measured calls
// (prctl PR_SET_TIMERSLACK), restored after each: shows what the library's
// sleeps would cost with a tighter slack. The simulator's thread keeps its
// own.
long g_timer_slack_ns = 0;

// Times `body` and charges it the calling thread's CPU and allocations.
template <class Body>
Timed timed(Body&& body) {
    int old_slack = 0;
    if (g_timer_slack_ns > 0) {
        old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(g_timer_slack_ns), 0, 0, 0);
    }
    const double t0 = wall_ms();
    const double c0 = thread_cpu_ms();
    begin_counting();
    body();
    const AllocCount a = end_counting();
    const double c1 = thread_cpu_ms();
    const double t1 = wall_ms();
    if (g_timer_slack_ns > 0) (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(old_slack), 0, 0, 0);
    return {t1 - t0, c1 - c0, a};
}

void add(Measured& m, const Timed& t) {
    m.durations_ms.push_back(t.wall_ms);
    m.wall_ms += t.wall_ms;
    m.cpu_ms += t.cpu_ms;
    m.allocs.total += t.allocs.total;
    m.allocs.in_double += t.allocs.in_double;
}

// Turns the slow drain on for the calling thread while it lives.
class SlowDrain {
public:
    explicit SlowDrain(bool on) noexcept : on_(on) { slow_drain_on_this_thread(on); }
    ~SlowDrain() { slow_drain_on_this_thread(false); }
    SlowDrain(const SlowDrain&) = delete;
    SlowDrain& operator=(const SlowDrain&) = delete;

private:
    bool on_;
};

Measured measure_exchange(Family family, std::uint32_t baud, Op op, int repeats, int warmups, const Limit& limit,
                          bool slow_drain) {
    Measured m;
    const SlowDrain drain(slow_drain);
    m.durations_ms.reserve(static_cast<std::size_t>(repeats));
    Session session(family, baud, sensor_config());
    if (!session.open()) {
        m.failure = "could not open the port";
        return m;
    }
    const Api& api = api_of(family);
    // Before the next run, let the line carry what the library left on it
    // (a USB write returns before its bytes are through), and a little more.
    const double settle_ms = std::max(0.0, limit.wire_end_ms - limit.limit_ms) + 1.0;
    for (int i = 0; i < warmups; ++i) {
        if (!call_once(api, session.handle(), op)) m.failure = "failed in a warm-up call";
        pause_ms(settle_ms);
    }
    int failed = 0;
    const std::size_t double_calls_before = double_call_count();
    const std::uint64_t drains_before = drains_on_this_thread();
    for (int i = 0; i < repeats; ++i) {
        bool ok = false;
        add(m, timed([&] { ok = call_once(api, session.handle(), op); }));
        if (!ok) ++failed;
        ++m.calls;
        pause_ms(settle_ms);
    }
    m.double_calls = double_call_count() - double_calls_before;
    m.drains = drains_on_this_thread() - drains_before;
    if (failed > 0) m.failure = std::to_string(failed) + " of " + std::to_string(repeats) + " calls failed";
    if (op == Op::kWriteParameter && m.failure.empty()) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            const auto want = static_cast<std::uint8_t>(static_cast<std::uint32_t>(kWriteValue) >> (8 * i));
            if (session.server().model().parameter(static_cast<std::uint8_t>(kWriteFirst + i)) != want) {
                m.failure = "the sensor does not hold the value written";
            }
        }
    }
    return m;
}

std::chrono::microseconds stream_interval(std::uint32_t baud) {
    const double result_us = 4 * byte_time_ms(baud) * 1e3;
    return std::chrono::microseconds(static_cast<std::int64_t>(std::floor(result_us * kStreamIntervalShare)));
}

Measured measure_stream(Family family, std::uint32_t baud, int repeats) {
    Measured m;
    const Api& api = api_of(family);
    std::vector<std::uint16_t> values(kStreamResults);
    for (int run = 0; run < repeats; ++run) {
        SensorConfig config = sensor_config();
        config.waveform = sim::Waveform{};  // a sawtooth: every result tells its place in the stream
        config.stream_interval = stream_interval(baud);
        Session session(family, baud, config);
        if (!session.open()) {
            m.failure = "could not open the port";
            return m;
        }
        const DeviceHandle h = session.handle();
        std::uint16_t first = 0;
        if (api.start_stream(h, kAddress) != 1 || api.get_stream_measure(h, &first) != 1) {
            m.failure = "the stream did not start";
            return m;
        }
        // Timed from the first result on, so the sensor's start-up interval
        // is not charged to the reads.
        std::uint32_t got = 0;
        const std::size_t double_calls_before = double_call_count();
        add(m, timed([&] {
                for (std::uint32_t i = 0; i < kStreamResults; ++i) {
                    if (api.get_stream_measure(h, &values[i]) != 1) break;
                    ++got;
                }
            }));
        m.calls += got;
        m.double_calls += double_call_count() - double_calls_before;
        (void)api.stop_stream(h, kAddress);
        if (got != kStreamResults) {
            m.failure = "a stream read failed after " + std::to_string(got) + " results";
            return m;
        }
        const sim::Waveform wave = config.waveform;
        std::uint32_t wrong = first == wave.at(0) ? 0 : 1;
        for (std::uint32_t i = 0; i < kStreamResults; ++i) {
            if (values[i] != wave.at(i + 1)) ++wrong;
        }
        const std::uint64_t dropped = session.server().dropped_stream_results();
        if (wrong != 0 || dropped != 0) {
            m.failure = std::to_string(wrong) + " results out of sequence, " + std::to_string(dropped) +
                        " dropped by the sensor";
        }
    }
    return m;
}

// ---- What the machine adds ----------------------------------------------------------

struct Calibration {
    Delays sleep;  // how much a 1 ms and a 10 ms sleep overshoot, median
    int timer_slack_ns = 0;
    // The sensor's turnaround, per line speed: a hello exchanged straight on
    // the pseudo-terminal, no library (the request in one write(), the 16
    // reply bytes read as they come), timed from the write's return to the
    // last reply byte read, minus the 18 bytes' wire time; the median. What
    // the simulator's reply latency, the pty's delivery and the reading
    // thread's wake-up cost any host.
    std::vector<std::pair<std::uint32_t, double>> turnaround_ms;
    double double_call_ms = -1;  // one FT_W32_PurgeComm through the test double, median
    // One request byte's FT_W32_WriteFile through the double to the pty, as
    // usb_write makes them (four back to back), median per call.
    double double_write_ms = -1;
    double pty_write_ms = 0;  // one 2-byte write() to the pty, median

    double turnaround_at(std::uint32_t baud) const {
        for (const auto& [b, ms] : turnaround_ms) {
            if (b == baud) return std::max(0.0, ms);
        }
        return 0;
    }
};

// The library's pauses run with a timer slack of 1 ns (Clock::begin_precise):
// timed the same way, on the calling thread, unless --timer-slack-ns asks for
// another.
double sleep_overshoot_ms(double ms, int samples) {
    const long saved = g_timer_slack_ns;
    if (g_timer_slack_ns <= 0) g_timer_slack_ns = 1;
    std::vector<double> over;
    for (int i = 0; i < samples; ++i) {
        const Timed t = timed([&] { pause_ms(ms); });
        over.push_back(t.wall_ms - ms);
    }
    g_timer_slack_ns = saved;
    return median(over);
}

// The simulator and the pseudo-terminal alone: what every reply costs on
// top of its wire time before the library does anything (see Calibration).
double turnaround_ms(std::uint32_t baud, int samples, std::vector<double>* write_ms) {
    const std::unique_ptr<SensorServer> server = start_sensor(sensor_config(), baud);
    const int fd = ::open(server->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        (void)::tcsetattr(fd, TCSANOW, &t);
    }
    const std::uint8_t request[] = {static_cast<std::uint8_t>(kAddress), 0x81};
    std::vector<double> excess;
    for (int i = 0; i < samples; ++i) {
        (void)::tcflush(fd, TCIOFLUSH);
        std::uint8_t reply[16];
        std::size_t got = 0;
        const double t0 = wall_ms();
        if (::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) break;
        const double sent = wall_ms();
        if (write_ms != nullptr) write_ms->push_back(sent - t0);
        while (got < sizeof reply) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const double t1 = wall_ms();
        if (got != sizeof reply) break;
        excess.push_back(t1 - sent - 18 * byte_time_ms(baud));
        pause_ms(1);
    }
    ::close(fd);
    return excess.empty() ? -1 : median(excess);
}

double double_call_ms(int samples) {
    Session session(Family::kUsb, 115200, sensor_config());
    if (!session.open()) return -1;
    std::vector<double> d;
    for (int i = 0; i < samples; ++i) {
        const double t0 = wall_ms();
        (void)FT_W32_PurgeComm(session.handle(), 3);
        d.push_back(wall_ms() - t0);
    }
    return median(d);
}

double double_write_ms(int frames) {
    Session session(Family::kUsb, 115200, sensor_config());
    if (!session.open()) return -1;
    // A hello to another address: the sensor takes it in and stays silent.
    const std::uint8_t frame[] = {static_cast<std::uint8_t>(kAddress + 1), 0x81,
                                  static_cast<std::uint8_t>(kAddress + 1), 0x81};
    std::vector<double> d;
    for (int i = 0; i < frames; ++i) {
        const double t0 = wall_ms();
        for (const std::uint8_t b : frame) {
            std::uint32_t written = 0;
            (void)FT_W32_WriteFile(session.handle(), &b, 1, &written, nullptr);
        }
        d.push_back((wall_ms() - t0) / static_cast<double>(sizeof frame));
        pause_ms(1);
    }
    return median(d);
}

Calibration calibrate(const std::vector<std::uint32_t>& bauds, bool quick) {
    Calibration c;
    c.sleep.short_ms = sleep_overshoot_ms(1, quick ? 5 : 50);
    c.sleep.long_ms = sleep_overshoot_ms(10, quick ? 3 : 20);
    c.timer_slack_ns = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    std::vector<double> writes;
    for (const std::uint32_t baud : bauds) {
        c.turnaround_ms.emplace_back(baud, turnaround_ms(baud, quick ? 5 : 60, &writes));
    }
    c.pty_write_ms = median(writes);
    c.double_call_ms = double_call_ms(quick ? 10 : 200);
    c.double_write_ms = double_write_ms(quick ? 10 : 200);
    return c;
}

// ---- The table --------------------------------------------------------------------

struct Row {
    Family family;
    std::uint32_t baud;
    Op op;
    bool slow_drain = false;
    int repeats = 0;
    // The sensor's turnaround at this speed, added to every reply of the
    // limit (Calibration); 0 for a stream, whose results answer no request.
    double turnaround_ms = 0;
    Limit limit{};
    // The same limit with a sensor that answers in its wire time alone.
    double wire_limit_ms = 0;
    Measured m{};
    std::vector<std::string> missed{};

    double median_ms() const { return median(m.durations_ms); }
    double ratio() const { return limit.limit_ms > 0 ? median_ms() / limit.limit_ms : 0; }
    double tolerance() const { return family == Family::kSerial ? kSerialTimeTolerance : kUsbTimeTolerance; }
    std::string operation() const {
        std::string name = op_name(op);
        if (slow_drain) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " (drain %.0f ms; %.1f drains/call)", kJiffyMs, per_call(m.drains));
            name += buf;
        }
        return name;
    }
    double cpu_share() const { return m.wall_ms > 0 ? 100.0 * m.cpu_ms / m.wall_ms : 0; }
    double per_call(std::uint64_t n) const {
        return m.calls > 0 ? static_cast<double>(n) / static_cast<double>(m.calls) : 0;
    }
    double results_per_s() const { return median_ms() > 0 ? kStreamResults * 1e3 / median_ms() : 0; }
    double line_results_per_s() const { return baud / 44.0; }
    double line_share() const { return 100.0 * results_per_s() / line_results_per_s(); }
    // The limit again, on this machine's timeline (see Delays); the sensor's
    // turnaround stays in.
    double limit_with_ms(Delays o) const {
        o.reply_ms = turnaround_ms;
        if (op == Op::kStream) {
            return stream_limit_of(kStreamResults, family == Family::kSerial ? 0.0 : 1.0, baud, o).limit_ms;
        }
        return limit_of(steps_of(family, op), baud, o).limit_ms;
    }
};

std::string fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string fmt_ms(double ms) { return fmt(ms >= 1000 ? "%.1f ms" : (ms >= 10 ? "%.2f ms" : "%.3f ms"), ms); }

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out.append(", ");
        out.append(p);
    }
    return out;
}

void check_targets(Row& row) {
    if (!row.m.failure.empty()) return;
    const double ratio = row.ratio();
    if (ratio > 1 + row.tolerance()) row.missed.push_back("time");
    if (ratio < 1 - row.tolerance()) row.missed.push_back("faster than the limit");
    if (row.cpu_share() >= kCpuShareTarget) row.missed.push_back("CPU");
    if (alloc_counting_available() && row.m.allocs.outside_double() != 0) row.missed.push_back("allocations");
    if (row.op == Op::kStream && row.family == Family::kSerial && row.line_share() < kStreamShareTarget) {
        row.missed.push_back("stream rate");
    }
}

void print_table(const std::vector<Row>& rows, bool check) {
    std::printf(
        "| Family | Baud | Operation | Runs | Median | Limit | Ratio | Turnaround in limit | Pauses + wire | CPU | "
        "Allocs/call | Results/s (line) |%s\n",
        check ? " Missed |" : "");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---|---|%s\n", check ? "---|" : "");
    for (const Row& row : rows) {
        if (!row.m.failure.empty()) {
            std::printf("| %s | %u | %s | %d | FAILED: %s | %s | | | %s | | | |%s\n", family_name(row.family), row.baud,
                        row.operation().c_str(), row.repeats, row.m.failure.c_str(), fmt_ms(row.limit.limit_ms).c_str(),
                        fmt_ms(row.limit.sum_ms).c_str(), check ? " |" : "");
            continue;
        }
        std::string allocs = "n/a";
        if (alloc_counting_available()) {
            allocs = fmt("%.0f", row.per_call(row.m.allocs.outside_double()));
            if (row.m.allocs.in_double != 0) {
                const double d = row.per_call(row.m.allocs.in_double);
                allocs += fmt(d < 0.1 ? " (+%.3f in the double)" : " (+%.1f in the double)", d);
            }
        }
        std::string rate;
        if (row.op == Op::kStream) {
            rate = fmt("%.1f", row.results_per_s()) + fmt(" / %.1f", row.line_results_per_s()) +
                   fmt(" (%.1f%%)", row.line_share());
        }
        const std::string missed = join(row.missed);
        const char* missed_cell = missed.empty() ? "-" : missed.c_str();
        const double in_limit_us = (row.limit.limit_ms - row.wire_limit_ms) * 1e3;
        std::printf("| %s | %u | %s | %d | %s | %s | %.3f | %s | %s | %s | %s | %s |%s%s%s\n", family_name(row.family),
                    row.baud, row.operation().c_str(), row.repeats, fmt_ms(row.median_ms()).c_str(),
                    fmt_ms(row.limit.limit_ms).c_str(), row.ratio(), fmt("%.0f us", in_limit_us).c_str(),
                    fmt_ms(row.limit.sum_ms).c_str(), fmt("%.2f%%", row.cpu_share()).c_str(), allocs.c_str(),
                    rate.c_str(), check ? " " : "", check ? missed_cell : "", check ? " |" : "");
    }
}

void print_notes(const std::vector<Row>& rows, const Calibration& c, bool check) {
    std::printf(
        "\nMedian over the runs. Limit: the library's pauses on chained deadlines (a paced byte's with its wire "
        "time) plus the wire time that no pause hides (bench/exchange_model.h), every reply late by the sensor's "
        "turnaround (below); Turnaround in limit: how much later that makes the limit than a sensor answering in "
        "its wire time alone (0 where a pause, not the reply, ends the exchange); (drain 4 ms): every tcdrain "
        "on the calling thread sleeps a jiffy first, as a real UART's does; Pauses + wire: every pause and every "
        "byte's wire time added up, nothing "
        "overlapping. CPU: the calling thread's CPU time over the measured calls, as a share of their wall "
        "time. Allocs/call: heap allocations on the calling thread per library call; the D2XX test "
        "double's own (it records every call) shown apart. Results/s: the stream's rate against the "
        "line's, baud / 44.\n");
    std::printf("\nThis machine: a sleep overshoots by %.0f us (1 ms) and %.0f us (10 ms), median, timer slack %d ns",
                c.sleep.short_ms * 1e3, c.sleep.long_ms * 1e3, c.timer_slack_ns);
    if (g_timer_slack_ns > 0) std::printf(" (measured calls ran with %ld ns)", g_timer_slack_ns);
    std::printf(" (the library's pauses run with 1 ns)");
    std::printf(
        ". The sensor's turnaround, a hello exchanged straight on the pty with no library (from the request's "
        "write() to its last reply byte read, beyond the 18 bytes' wire time; the simulator's reply latency, the "
        "pty and the reader's wake-up), median; each case measures it again just before its runs and adds that "
        "to every reply of its limit:");
    for (std::size_t i = 0; i < c.turnaround_ms.size(); ++i) {
        std::printf("%s %.0f us at %u", i == 0 ? "" : ",", c.turnaround_ms[i].second * 1e3, c.turnaround_ms[i].first);
    }
    std::printf("; a 2-byte write() there takes %.1f us", c.pty_write_ms * 1e3);
    if (c.double_call_ms >= 0) {
        std::printf(", a call through the D2XX double %.1f us on top (its PurgeComm)", c.double_call_ms * 1e3);
    }
    if (c.double_write_ms >= 0) {
        std::printf("; one request byte's FT_W32_WriteFile through the double to the pty %.1f us",
                    c.double_write_ms * 1e3);
    }
    std::printf(".\n");

    if (!check) return;
    std::printf(
        "\nTargets: median within %.1f%% of the limit (serial, with and without the slow drain) or %.0f%% (USB), "
        "CPU under %.0f%% of the wall time, no allocations by the library, serial stream at %.0f%% of the line's "
        "result rate or better.\n",
        kSerialTimeTolerance * 100, kUsbTimeTolerance * 100, kCpuShareTarget, kStreamShareTarget);
    bool any = false;
    for (const Row& row : rows) {
        if (row.missed.empty()) continue;
        if (!any) std::printf("\nMissed:\n");
        any = true;
        const double excess_us = (row.median_ms() - row.limit.limit_ms) * 1e3;
        // What the library's sleeps waking late explain (the turnaround is
        // in the limit already).
        const double sleeps_us = (row.limit_with_ms(c.sleep) - row.limit.limit_ms) * 1e3;
        // USB: every request byte is a call into the double, and each one
        // delays what follows it (the lead-in counts from after the frame).
        std::uint32_t request_bytes = 0;
        if (row.family == Family::kUsb) {
            for (const Step& s : steps_of(row.family, row.op)) {
                if (s.kind == Step::Kind::kBurstWrite) request_bytes += s.bytes;
            }
        }
        const double writes_us = request_bytes * std::max(0.0, c.double_write_ms) * 1e3;
        std::printf("- %s %u %s: %s. %.0f us %s the limit: sleeps overshooting %.0f us", family_name(row.family),
                    row.baud, row.operation().c_str(), join(row.missed).c_str(), std::fabs(excess_us),
                    excess_us < 0 ? "under" : "over", sleeps_us);
        if (request_bytes > 0) {
            std::printf(", %u request bytes written through the double %.0f us", request_bytes, writes_us);
        }
        std::printf(", the rest %.0f us", excess_us - sleeps_us - writes_us);
        if (row.m.double_calls > 0 && row.m.calls > 0) {
            const double per_call = static_cast<double>(row.m.double_calls) / static_cast<double>(row.m.calls);
            std::printf(" over %.0f call%s into the D2XX double", per_call, per_call < 1.5 ? "" : "s");
        }
        std::printf("; CPU %.2f%%.\n", row.cpu_share());
    }
    if (!any) std::printf("\nEvery target met.\n");
}

// ---- Running ------------------------------------------------------------------------

struct Options {
    bool quick = false;
    std::vector<std::uint32_t> bauds;  // empty: 115200 when quick, else 9600 and 115200
    std::optional<Family> family;
    std::optional<Op> op;
    bool only_slow_drain = false;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "nemlo_bench: %s\n"
                 "usage: nemlo_bench [--quick] [--baud N] [--family serial|usb]\n"
                 "                   [--op hello|measure|read|write|flash|stream] [--timer-slack-ns N]\n"
                 "                   [--slow-drain]\n",
                 why);
    return 2;
}

int run(const Options& options) {
    attribute_to_double(reinterpret_cast<const void*>(&FT_W32_ReadFile));
    // The counter must see an allocation made in another shared object, or
    // its zeros would prove nothing.
    if (alloc_counting_available()) {
        begin_counting();
        char* copy = ::strdup("nemlo");
        auto* boxed = new std::string(64, 'x');
        const AllocCount probe = end_counting();
        delete boxed;
        std::free(copy);
        if (probe.total < 2) {
            std::fprintf(stderr, "nemlo_bench: the allocation counter missed %llu of 2 allocations\n",
                         static_cast<unsigned long long>(2 - probe.total));
            return 1;
        }
    }

    const bool check = !options.quick;
    const int warmups = options.quick ? 1 : 2;
    const std::vector<Family> families{Family::kSerial, Family::kUsb};
    const Op ops[] = {Op::kHello, Op::kMeasure, Op::kReadParameter, Op::kWriteParameter, Op::kFlashSave, Op::kStream};

    // First, so that every exchange's limit carries the sensor's turnaround.
    const Calibration calibration = calibrate(options.bauds, options.quick);
    std::vector<Row> rows;
    const auto measure_row = [&](Row row) {
        const Family family = row.family;
        const Op op = row.op;
        const std::uint32_t baud = row.baud;
        if (op == Op::kStream) {
            row.limit = stream_limit_of(kStreamResults, family == Family::kSerial ? 0.0 : 1.0, baud);
            row.wire_limit_ms = row.limit.limit_ms;
            // A 9600 stream takes 4.6 s: two runs there.
            row.repeats = options.quick ? 1 : (row.limit.limit_ms > 2000 ? 2 : 5);
            row.m = measure_stream(family, baud, row.repeats);
        } else {
            // Measured again just before the case, on a sensor of its own,
            // so that it shares the machine's load of the moment.
            const double turnaround = turnaround_ms(baud, options.quick ? 3 : 20, nullptr);
            row.turnaround_ms = turnaround >= 0 ? turnaround : calibration.turnaround_at(baud);
            row.wire_limit_ms = limit_of(steps_of(family, op), baud).limit_ms;
            row.limit = limit_of(steps_of(family, op), baud, Delays{0, 0, row.turnaround_ms});
            row.repeats = options.quick ? 2
                                        : std::clamp(static_cast<int>(kCaseBudgetMs / row.limit.limit_ms),
                                                     kMinRepeats, kMaxRepeats);
            row.m = measure_exchange(family, baud, op, row.repeats, warmups, row.limit, row.slow_drain);
        }
        if (check) check_targets(row);
        std::fprintf(stderr, "nemlo_bench: %s %u %s: %s\n", family_name(family), baud, row.operation().c_str(),
                     row.m.failure.empty() ? fmt_ms(row.median_ms()).c_str() : row.m.failure.c_str());
        rows.push_back(std::move(row));
    };
    const auto wanted = [&](Family family, Op op) {
        return (!options.family || *options.family == family) && (!options.op || *options.op == op);
    };
    if (!options.only_slow_drain) {
        for (const Family family : families) {
            for (const std::uint32_t baud : options.bauds) {
                for (const Op op : ops) {
                    if (wanted(family, op)) measure_row(Row{family, baud, op});
                }
            }
        }
    }
    // The serial exchanges again, each drain costing a jiffy as on a real
    // UART: what the library's writes would cost there. Not in a quick run.
    if (options.only_slow_drain || !options.quick) {
        for (const std::uint32_t baud : options.bauds) {
            for (const Op op : ops) {
                if (op != Op::kStream && wanted(Family::kSerial, op)) measure_row(Row{Family::kSerial, baud, op, true});
            }
        }
    }

    utsname host{};
    (void)uname(&host);
    double load[1] = {0};
    (void)getloadavg(load, 1);
    std::printf(
        "Nemlo %s against the simulated sensor on a pseudo-terminal, wire time at 11 bits per byte; USB "
        "through the D2XX test double, latency 0. %s %s, %ld CPUs, load average %.1f.\n\n",
        options.quick ? "quick run" : "benchmarks", host.sysname, host.release, sysconf(_SC_NPROCESSORS_ONLN), load[0]);
    print_table(rows, check);
    print_notes(rows, calibration, check);

    bool failed = false;
    for (const Row& row : rows) failed = failed || !row.m.failure.empty();
    return failed ? 1 : 0;
}

std::optional<Op> parse_op(const std::string& name) {
    if (name == "hello") return Op::kHello;
    if (name == "measure") return Op::kMeasure;
    if (name == "read") return Op::kReadParameter;
    if (name == "write") return Op::kWriteParameter;
    if (name == "flash") return Op::kFlashSave;
    if (name == "stream") return Op::kStream;
    return std::nullopt;
}

std::optional<unsigned long> parse_number(const char* text, unsigned long low, unsigned long high) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return std::nullopt;
    return v;
}

}  // namespace
}  // namespace nemlo::bench

int main(int argc, char** argv) {
    using namespace nemlo::bench;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            options.quick = true;
        } else if (arg == "--baud" && has_value) {
            const auto baud = parse_number(argv[++i], 300, 4'000'000);
            if (!baud) return usage("--baud takes a rate from 300 to 4000000");
            options.bauds.push_back(static_cast<std::uint32_t>(*baud));
        } else if (arg == "--family" && has_value) {
            const std::string f = argv[++i];
            if (f != "serial" && f != "usb") return usage("--family takes serial or usb");
            options.family = f == "serial" ? Family::kSerial : Family::kUsb;
        } else if (arg == "--op" && has_value) {
            options.op = parse_op(argv[++i]);
            if (!options.op) return usage("--op takes hello, measure, read, write, flash or stream");
        } else if (arg == "--timer-slack-ns" && has_value) {
            const auto ns = parse_number(argv[++i], 1, 1'000'000'000);
            if (!ns) return usage("--timer-slack-ns takes 1 to 1000000000");
            g_timer_slack_ns = static_cast<long>(*ns);
        } else if (arg == "--slow-drain") {
            options.only_slow_drain = true;
        } else if (arg == "--help" || arg == "-h") {
            usage("benchmarks against the simulated sensor");
            return 0;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (options.bauds.empty()) {
        options.bauds = options.quick ? std::vector<std::uint32_t>{115200} : std::vector<std::uint32_t>{9600, 115200};
    }
    try {
        return run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nemlo_bench: %s\n", e.what());
        return 1;
    }
}
