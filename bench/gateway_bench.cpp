// nemlo_gateway_bench: what nemlo-gateway sustains on this host.
//
//   nemlo_gateway_bench [--seconds N] [--baud N] [--sensors N] [--gateway PATH]
//
// Eight (or N) simulated sensors at 115200 baud (half measured every 50 ms,
// half streaming a result every 10 ms), Debian's mosquitto on a loopback
// port, the gateway as a child process (one worker process per port), a
// libmosquitto subscriber here. Reports, per sensor, the values published
// per second against what the sensor offers, gaps and duplicates in seq,
// stream results the simulator sent against those received; and for the
// whole run the values per second, the CPU time of the gateway and its
// workers, their memory (resident and proportional set size, summed, taken
// at two thirds of the run), the latency from the gateway's reading (the
// payload's time, host clock) to the subscriber, and the latency of stream
// results from leaving the sensor to the subscriber (median, 99th
// percentile).
//
// Prints one Markdown table and notes on stdout. Exit status 1 when a value
// was lost (a gap in seq, a stream result sent but never published) or the
// run could not be set up; a missed rate is reported, never a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "exchange_model.h"
#include "sensor_server.h"


namespace {

using nemlo::bench::free_port;
using nemlo::bench::spawn;

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

bool port_open(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Parses "2026-12-23T22:30:49.123456Z" (UTC).
SystemClock::time_point parse_time(const std::string& text) {
    std::tm t{};
    int micros = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &micros) != 7) {
        return {};
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return SystemClock::from_time_t(timegm(&t)) + std::chrono::microseconds(micros);
}

std::string field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    auto at = json.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    if (json[at] == '"') {
        const auto end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    const auto end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

struct Received {
    std::vector<std::int64_t> seqs;
    std::map<std::int64_t, SystemClock::time_point> first_seen;  // seq -> when it arrived
};

// When a simulated sensor sent each stream result (host clock, taken as the
// result is handed to the line; its four bytes take 0.4 ms more at 115200).
struct SentTimes {
    std::mutex mutex;
    std::vector<SystemClock::time_point> at;
};

struct Collector {
    std::mutex mutex;
    std::map<std::string, Received> sensors;
    std::vector<double> latencies_ms;
    bool subscribed = false;

    static void on_connect(mosquitto* m, void*, int rc) {
        if (rc == 0) mosquitto_subscribe(m, nullptr, "bench/+/+/value", 1);
    }
    static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
        auto* c = static_cast<Collector*>(self);
        const std::lock_guard lock(c->mutex);
        c->subscribed = true;
    }
    static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
        const auto now = SystemClock::now();
        auto* c = static_cast<Collector*>(self);
        const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        const std::string sensor = field(payload, "sensor");
        const std::int64_t seq = std::atoll(field(payload, "seq").c_str());
        const double latency =
            std::chrono::duration<double, std::milli>(now - parse_time(field(payload, "time"))).count();
        const std::lock_guard lock(c->mutex);
        Received& r = c->sensors[sensor];
        r.seqs.push_back(seq);
        r.first_seen.emplace(seq, now);
        c->latencies_ms.push_back(latency);
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// Kilobytes of `key` ("VmRSS:", "Pss:") in a /proc file.
long proc_kb(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

struct Memory {
    int processes = 0;
    long rss_kb = 0;
    long pss_kb = 0;
};

// The gateway and its workers (the processes whose parent it is).
Memory memory_of(pid_t gateway) {
    Memory m;
    std::vector<pid_t> pids{gateway};
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == gateway) {
            pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
        }
    }
    for (const pid_t pid : pids) {
        const std::string base = "/proc/" + std::to_string(pid);
        ++m.processes;
        m.rss_kb += proc_kb(base + "/status", "VmRSS:");
        m.pss_kb += proc_kb(base + "/smaps_rollup", "Pss:");
    }
    return m;
}

std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

}  // namespace

// What the benchmark started, for a SIGTERM or SIGINT to it: the gateway
// (which stops its own workers) and mosquitto get SIGTERM and are waited
// for, then the benchmark ends as the signal says.
volatile pid_t g_gateway = -1;
volatile pid_t g_broker = -1;

void stop_what_was_started() {
    for (const pid_t pid : {static_cast<pid_t>(g_gateway), static_cast<pid_t>(g_broker)}) {
        if (pid > 0 && ::kill(pid, SIGTERM) == 0) ::waitpid(pid, nullptr, 0);
    }
}

void end_what_was_started(int signal_number) {
    stop_what_was_started();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// As many descriptors as the system grants: every simulated sensor holds a
// pseudo-terminal.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int run(int argc, char** argv) {
    ::signal(SIGTERM, end_what_was_started);
    ::signal(SIGINT, end_what_was_started);
    raise_descriptor_limit();
    double seconds = 20;
    std::uint32_t baud = 115200;
    int count = 8;
    std::string program = NEMLO_GATEWAY_PATH;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--baud" && i + 1 < argc) {
            baud = static_cast<std::uint32_t>(std::atol(argv[++i]));
        } else if (a == "--sensors" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else if (a == "--gateway" && i + 1 < argc) {
            program = argv[++i];  // another build of nemlo-gateway, to compare
        } else {
            std::fprintf(stderr,
                         "usage: nemlo_gateway_bench [--seconds N] [--baud N] [--sensors N] [--gateway PATH]\n");
            return 2;
        }
    }
    if (seconds <= 0 || baud == 0 || count < 2) {
        std::fprintf(stderr, "nemlo_gateway_bench: --seconds and --baud must be positive, --sensors at least 2\n");
        return 2;
    }
    char dir_template[] = "/tmp/nemlo-gateway-bench.XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;

    const int port = free_port();
    // No bound on the subscriber's queue in the broker: at hundreds of
    // sensors mosquitto's default (1000 messages) drops for a subscriber
    // that falls behind, which would be counted as the gateway's loss.
    std::ofstream(dir + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                                           << "persistence false\nmax_queued_messages 0\nuser " << user_name() << "\n";
    const pid_t broker = spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    g_broker = broker;
    for (int i = 0; i < 500 && !port_open(port); ++i) std::this_thread::sleep_for(10ms);
    if (broker < 0 || !port_open(port)) {
        std::fprintf(stderr, "nemlo_gateway_bench: mosquitto did not start\n");
        return 1;
    }

    // The subscriber connects before the sensors are made, so its socket is
    // a low descriptor whatever their count (libmosquitto's loop cannot
    // serve one at 1024 or above).
    mosquitto_lib_init();
    Collector collector;
    mosquitto* sub = mosquitto_new(nullptr, true, &collector);
    mosquitto_connect_callback_set(sub, Collector::on_connect);
    mosquitto_subscribe_callback_set(sub, Collector::on_subscribe);
    mosquitto_message_callback_set(sub, Collector::on_message);
    mosquitto_connect(sub, "127.0.0.1", port, 30);
    mosquitto_loop_start(sub);
    for (int i = 0; i < 500; ++i) {
        {
            const std::lock_guard lock(collector.mutex);
            if (collector.subscribed) break;
        }
        std::this_thread::sleep_for(10ms);
    }

    const int kMeasured = count / 2;
    const int kStreamed = count - count / 2;
    constexpr int kMeasureEveryMs = 50;
    constexpr auto kStreamInterval = std::chrono::milliseconds(10);
    std::vector<std::unique_ptr<nemlo::sim::SensorServer>> servers;
    std::vector<std::unique_ptr<SentTimes>> sent_times;
    std::string config = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                         "\ntopic_prefix = \"bench\"\n[queue]\npath = \"" + dir + "/queue.db\"\n";
    for (int i = 0; i < kMeasured + kStreamed; ++i) {
        nemlo::sim::SensorConfig sensor;
        sensor.stream_interval = kStreamInterval;
        nemlo::sim::ServerOptions options;
        options.baud = baud;
        options.record_wire_log = i >= kMeasured;  // counts the stream results sent
        servers.push_back(std::make_unique<nemlo::sim::SensorServer>(sensor, options));
        sent_times.push_back(std::make_unique<SentTimes>());
        const bool stream = i >= kMeasured;
        if (stream) {
            SentTimes* times = sent_times.back().get();
            servers.back()->set_reply_filter(
                [times](const nemlo::sim::LoggedFrame* request, std::vector<std::uint8_t> bytes) {
                    if (request == nullptr) {
                        const std::lock_guard lock(times->mutex);
                        times->at.push_back(SystemClock::now());
                    }
                    return bytes;
                });
        }
        config += "\n[[sensor]]\nname = \"" + std::string(stream ? "stream" : "measure") + std::to_string(i) +
                  "\"\nport = \"" + servers.back()->path() + "\"\nbaud = " + std::to_string(baud) + "\n" +
                  (stream ? "stream = true\n" : "measure_every_ms = " + std::to_string(kMeasureEveryMs) + "\n");
    }
    std::ofstream(dir + "/gateway.toml") << config;

    std::fprintf(stderr, "running the gateway for %.0f s at %u baud...\n", seconds, baud);
    const auto started = std::chrono::steady_clock::now();
    const pid_t gateway =
        spawn({program, "--config", dir + "/gateway.toml", "--host-name", "bench"}, dir + "/gateway.log");
    g_gateway = gateway;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 2 / 3));
    const Memory memory = memory_of(gateway);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
    const double running = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // What the gateway's main process wrote to the disk (the queue), before
    // it stops: /proc/PID/io's write_bytes.
    std::uint64_t disk_bytes = 0;
    {
        std::ifstream io("/proc/" + std::to_string(gateway) + "/io");
        std::string key;
        std::uint64_t v = 0;
        while (io >> key >> v) {
            if (key == "write_bytes:") disk_bytes = v;
        }
    }
    ::kill(gateway, SIGTERM);
    int status = 0;
    rusage usage{};
    ::wait4(gateway, &status, 0, &usage);
    g_gateway = -1;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The last acknowledged values reach the subscriber a moment later.
    std::this_thread::sleep_for(500ms);
    mosquitto_disconnect(sub);
    mosquitto_loop_stop(sub, false);
    mosquitto_destroy(sub);
    ::kill(broker, SIGTERM);
    ::waitpid(broker, nullptr, 0);
    g_broker = -1;

    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    bool lost = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    std::uint64_t total = 0;
    std::vector<double> stream_latencies_ms;
    double measured_share_sum = 0;
    // A measured sensor's share: values per second while the gateway ran
    // against its schedule. A streaming sensor's: the results it sent that
    // were published (the stream's rate is the sensor's, not the gateway's).
    // The serial measure, step by step: two paced request bytes, the 10 ms
    // wait, the 4-byte reply.
    using nemlo::bench::Step;
    const double measure_limit_ms =
        nemlo::bench::limit_of({Step{Step::Kind::kPacedWrite, 2, 4, 0}, Step{Step::Kind::kSleep, 0, 0, 10.0},
                                Step{Step::Kind::kRead, 4, 0, 0}},
                               baud)
            .limit_ms;
    std::printf("A measure exchange's limit at %u baud: %.2f ms, against a schedule of %d ms.\n\n", baud,
                measure_limit_ms, kMeasureEveryMs);
    std::printf("| sensor | mode | offered /s | published /s | share | gaps | duplicates | results sent |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (int i = 0; i < kMeasured + kStreamed; ++i) {
        const bool stream = i >= kMeasured;
        const std::string name = (stream ? "stream" : "measure") + std::to_string(i);
        const Received r = collector.sensors[name];
        std::set<std::int64_t> unique(r.seqs.begin(), r.seqs.end());
        const std::int64_t max = unique.empty() ? 0 : *unique.rbegin();
        const std::int64_t gaps = max - static_cast<std::int64_t>(unique.size());
        // A measured sensor offers what its schedule asks for, or what one
        // measure exchange allows if that is less: the library's limit for it
        // at the line's rate, as the library's benchmark models it.
        const double offered = stream ? 1000.0 / static_cast<double>(kStreamInterval.count())
                                      : 1000.0 / std::max<double>(kMeasureEveryMs, measure_limit_ms);
        const double rate = static_cast<double>(unique.size()) / running;
        double share = 100.0 * rate / offered;
        std::string sent = "-";
        if (stream) {
            // Everything after the 16-byte hello reply is stream results.
            const std::size_t bytes = servers[static_cast<std::size_t>(i)]->wire_log().sent.size();
            const std::uint64_t results = bytes > 16 ? (bytes - 16) / 4 : 0;
            sent = std::to_string(results);
            share = results ? 100.0 * static_cast<double>(unique.size()) / static_cast<double>(results) : 0;
            if (results != unique.size()) lost = true;
            // The k-th result sent is seq k: the gateway drains nothing from
            // a fresh sensor and takes every result in order.
            SentTimes& times = *sent_times[static_cast<std::size_t>(i)];
            const std::lock_guard lock(times.mutex);
            for (const auto& [seq, seen] : r.first_seen) {
                if (seq < 1 || static_cast<std::size_t>(seq) > times.at.size()) continue;
                stream_latencies_ms.push_back(
                    std::chrono::duration<double, std::milli>(seen - times.at[static_cast<std::size_t>(seq - 1)])
                        .count());
            }
        } else {
            measured_share_sum += share;
        }
        if (gaps != 0) lost = true;
        total += unique.size();
        std::printf("| %s | %s | %.0f | %.1f | %.0f%% | %lld | %zu | %s |\n", name.c_str(),
                    stream ? "stream 10 ms" : "measure 50 ms", offered, rate, share, static_cast<long long>(gaps),
                    r.seqs.size() - unique.size(), sent.c_str());
    }
    std::printf(
        "\n%llu values in %.1f s: %.0f values/s published; gateway CPU %.1f%% of one core; latency from the "
        "sensor's reply to the subscriber: median %.2f ms, p99 %.2f ms (%zu samples).\n",
        static_cast<unsigned long long>(total), running, static_cast<double>(total) / running, 100.0 * cpu / wall,
        percentile(collector.latencies_ms, 0.5), percentile(collector.latencies_ms, 0.99),
        collector.latencies_ms.size());
    std::printf(
        "Stream results from leaving the sensor to the subscriber: median %.2f ms, p99 %.2f ms (%zu samples).\n"
        "Memory of the gateway and its workers (%d processes): %.1f MB resident, %.1f MB proportional.\n",
        percentile(stream_latencies_ms, 0.5), percentile(stream_latencies_ms, 0.99), stream_latencies_ms.size(),
        memory.processes, static_cast<double>(memory.rss_kb) / 1024, static_cast<double>(memory.pss_kb) / 1024);
    std::printf("\n| sensors | measured on schedule | stream p50 | stream p99 | values/s | CPU | memory (PSS) |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    std::printf("| %d | %.0f%% | %.2f ms | %.2f ms | %.0f | %.1f%% of one core | %.1f MB in %d processes |\n", count,
                kMeasured ? measured_share_sum / kMeasured : 0, percentile(stream_latencies_ms, 0.5),
                percentile(stream_latencies_ms, 0.99), static_cast<double>(total) / running, 100.0 * cpu / wall,
                static_cast<double>(memory.pss_kb) / 1024, memory.processes);
    std::printf("Goal: every periodic sensor on schedule within 5%%, no stream result lost, stream p99 under 50 ms.\n");
    // The gateway's last line says how many commits (fsyncs) the queue took.
    {
        std::ifstream log(dir + "/gateway.log");
        const std::string marker = " values taken in ";
        for (std::string line; std::getline(log, line);) {
            const std::size_t at = line.find(marker);
            if (at == std::string::npos) continue;
            const std::size_t start = line.rfind(' ', at - 1) + 1;
            const double values = std::strtod(line.c_str() + start, nullptr);
            const double commits = std::strtod(line.c_str() + at + marker.size(), nullptr);
            std::printf(
                "Queue: %.0f values in %.0f commits (%.1f values a commit, %.0f commits/s); %.0f bytes "
                "written to the disk per value while running.\n",
                values, commits, commits > 0 ? values / commits : 0.0, commits / wall,
                values > 0 ? static_cast<double>(disk_bytes) / values : 0.0);
        }
    }
    if (lost) {
        std::printf("\nA value was lost: the gateway's log and the run's files stay in %s.\n", dir.c_str());
        return 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Whatever could not be set up (no pseudo-terminal, no broker), said
        // in a line, and everything started so far ended.
        std::fprintf(stderr, "nemlo_gateway_bench: %s\n", e.what());
        stop_what_was_started();
        return 1;
    }
}
