// nemlo_view_bench: what nemlo-view sustains on this host.
//
//   nemlo_view_bench [--seconds N] [--hosts N] [--sensors N] [--rate N]
//                    [--streams N] [--window S] [--view PATH]
//
// Debian's mosquitto on a loopback port; two (or N) hosts' worth of gateway
// messages published here (each host its own MQTT client, QoS 1 as the
// gateway publishes, 32 sensors per host by default, each at 100 values/s,
// the rate of a streaming sensor in the gateway's benchmark); nemlo-view as
// a child process. Two runs of --seconds each: one open event stream, then
// --streams (200) open streams, all read here. Reports, per run, the values
// per second, the latency from the publish call to the value's event on an
// open stream (median, 99th percentile), GET / answered (a new connection
// every 50 ms: median, 99th percentile, worst), the CPU time of nemlo-view
// and its memory (resident and proportional set size) at the end of each
// run and at its largest. nemlo-view keeps --window (10) seconds per sensor
// here, so the points fill it within each run.
//
// Prints one Markdown table and notes on stdout. Exit status 1 when the run
// could not be set up or a value never reached the measured stream; a
// missed target is reported, never a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"


namespace {

using nemlo::bench::free_port;
using nemlo::bench::spawn;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long proc_kb(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

// utime + stime in seconds.
double cpu_seconds(pid_t pid) {
    const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long user = 0, system = 0;
    // Fields 14 and 15; the text after ')' starts at field 3.
    if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) !=
        2) {
        return 0;
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

struct Config {
    double seconds = 15;
    int hosts = 2;
    int sensors = 32;
    int rate = 100;
    int streams = 200;
    // nemlo-view's --window: short, so that every sensor's points fill it
    // within a run and the memory shown is the bounded one.
    int window_s = 10;
    std::string view = NEMLO_VIEW_PATH;
};

// When each value was handed to the client: [host][sensor][seq].
class SentTimes {
public:
    SentTimes(int hosts, int sensors, std::int64_t max_seq)
        : sensors_(sensors),
          max_seq_(max_seq),
          at_(static_cast<std::size_t>(hosts) * static_cast<std::size_t>(sensors) * static_cast<std::size_t>(max_seq)) {
    }
    std::atomic<std::int64_t>* slot(int host, int sensor, std::int64_t seq) {
        if (seq < 1 || seq > max_seq_ || host < 0 || sensor < 0 || sensor >= sensors_) return nullptr;
        const std::size_t i =
            (static_cast<std::size_t>(host) * static_cast<std::size_t>(sensors_) + static_cast<std::size_t>(sensor)) *
                static_cast<std::size_t>(max_seq_) +
            static_cast<std::size_t>(seq - 1);
        return i < at_.size() ? &at_[i] : nullptr;
    }

private:
    int sensors_;
    std::int64_t max_seq_;
    std::vector<std::atomic<std::int64_t>> at_;
};

// One host's gateway, as far as the broker can tell: PREFIX/HOST/status,
// the sensors' info, and their values at a steady rate.
class Host {
public:
    Host(int index, int port, const Config& config, SentTimes& sent)
        : index_(index), config_(config), sent_(sent), name_("h" + std::to_string(index)) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_will_set(mosq_, ("nemlo/" + name_ + "/status").c_str(), 7, "offline", 1, true);
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
        publish("nemlo/" + name_ + "/status", "online", true);
        for (int s = 0; s < config_.sensors; ++s) {
            publish("nemlo/" + name_ + "/s" + std::to_string(s) + "/info",
                    "{\"sensor\":\"s" + std::to_string(s) +
                        "\",\"port\":\"/dev/ttyUSB0\",\"address\":1,\"hello\":\"4e01020139301000\"}",
                    true);
        }
    }
    ~Host() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    void start(std::int64_t first_seq) {
        seq_ = first_seq;
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    void pause() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    std::int64_t next_seq() const { return seq_; }
    std::uint64_t published() const { return published_; }

private:
    void publish(const std::string& topic, const std::string& payload, bool retain) {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
    }
    void run() {
        const auto period = std::chrono::nanoseconds(1000000000LL / config_.rate);
        auto due = Clock::now();
        while (running_) {
            char time[96];
            const auto wall = std::chrono::system_clock::now();
            const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
            std::tm tm{};
            ::gmtime_r(&seconds, &tm);
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count() % 1000000;
            std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
            for (int s = 0; s < config_.sensors; ++s) {
                char topic[128];
                char payload[256];
                std::snprintf(topic, sizeof topic, "nemlo/%s/s%d/value", name_.c_str(), s);
                std::snprintf(payload, sizeof payload,
                              "{\"sensor\":\"s%d\",\"seq\":%lld,\"time\":\"%s\",\"value\":%lld,\"epoch\":1}", s,
                              static_cast<long long>(seq_), time, static_cast<long long>((seq_ * 37 + s) % 65536));
                if (auto* slot = sent_.slot(index_, s, seq_)) slot->store(now_ns());
                publish(topic, payload, false);
                ++published_;
            }
            ++seq_;
            due += period;
            std::this_thread::sleep_until(due);
        }
    }

    int index_;
    const Config& config_;
    SentTimes& sent_;
    std::string name_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> running_{false};
    std::int64_t seq_ = 1;
    std::atomic<std::uint64_t> published_{0};
    std::thread thread_;
};

// The open event streams, all read by one thread; the first is parsed and
// timed.
class Streams {
public:
    Streams(int port, int count, SentTimes& sent) : sent_(sent) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < count; ++i) add(port);
        thread_ = std::thread([this] { run(); });
    }
    ~Streams() {
        running_ = false;
        thread_.join();
        for (const int fd : fds_) ::close(fd);
        ::close(epoll_);
    }
    std::size_t open() const { return fds_.size(); }
    // Streams that had their first bytes (the snapshot's start).
    std::size_t ready() const { return ready_; }
    std::vector<double> take_latencies() {
        std::vector<double> out;
        std::swap(out, latencies_);  // read once the thread is quiet (see pause())
        return out;
    }
    std::uint64_t closed() const { return closed_; }
    void pause() {
        paused_ = true;
        while (!idle_) std::this_thread::sleep_for(1ms);
    }
    void resume() {
        idle_ = false;
        paused_ = false;
    }

private:
    void add(int port) {
        const int fd = connect_to(port);
        if (fd < 0) return;
        const std::string request = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        fds_.push_back(fd);
    }
    void parse(const char* data, std::size_t size) {
        partial_.append(data, size);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = partial_.find('\n', start);
            if (end == std::string::npos) break;
            const char* line = partial_.c_str() + start;
            int host = -1, sensor = -1;
            long long seq = 0;
            if (std::strncmp(line, "data: {\"host\":\"h", 16) == 0 &&
                std::sscanf(line, "data: {\"host\":\"h%d\",\"sensor\":\"s%d\",\"t\":%*d,\"value\":%*d,\"seq\":%lld",
                            &host, &sensor, &seq) == 3) {
                if (auto* slot = sent_.slot(host, sensor, seq)) {
                    const std::int64_t at = slot->load();
                    if (at > 0) latencies_.push_back(static_cast<double>(now_ns() - at) / 1e6);
                }
            }
            start = end + 1;
        }
        partial_.erase(0, start);
    }
    void run() {
        std::vector<epoll_event> events(256);
        std::vector<char> buffer(1 << 16);
        while (running_) {
            if (paused_) {
                idle_ = true;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<std::size_t>(i)].data.fd;
                const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got == 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                    ++closed_;
                    continue;
                }
                if (got > 0 && seen_.insert(fd).second) ++ready_;
                if (got > 0 && fd == fds_.front()) parse(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }

    SentTimes& sent_;
    int epoll_ = -1;
    std::vector<int> fds_;
    std::string partial_;
    std::vector<double> latencies_;
    std::atomic<bool> running_{true};
    std::atomic<bool> paused_{false};
    std::atomic<bool> idle_{false};
    std::atomic<std::uint64_t> closed_{0};
    std::set<int> seen_;
    std::atomic<std::size_t> ready_{0};
    std::thread thread_;
};

// GET / on a new connection, timed until the whole page is in; -1 on failure.
double get_page_ms(int port) {
    const auto start = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[8192];
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0 || got.find("</html>") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Run {
    int streams = 0;
    double values_per_s = 0;
    std::vector<double> latencies;
    std::vector<double> page_ms;
    int page_failures = 0;
    double cpu_share = 0;
    long rss_kb = 0;
    long pss_kb = 0;
    std::uint64_t streams_closed = 0;
    double open_ms = 0;  // until every stream had its first bytes
};

Run measure(const Config& config, int port, pid_t view, std::vector<std::unique_ptr<Host>>& hosts, SentTimes& sent,
            int stream_count, std::int64_t first_seq) {
    Run run;
    run.streams = stream_count;
    const auto opening = Clock::now();
    Streams streams(port, stream_count, sent);
    while (streams.ready() < streams.open() && Clock::now() - opening < 30s) std::this_thread::sleep_for(1ms);
    run.open_ms = std::chrono::duration<double, std::milli>(Clock::now() - opening).count();
    std::this_thread::sleep_for(500ms);  // the snapshots are in
    const double cpu_before = cpu_seconds(view);
    std::uint64_t published_before = 0;
    for (auto& h : hosts) published_before += h->published();
    const auto start = Clock::now();
    for (auto& h : hosts) h->start(first_seq);
    const auto end = start + std::chrono::duration<double>(config.seconds);
    while (Clock::now() < end) {
        const double ms = get_page_ms(port);
        if (ms < 0) {
            ++run.page_failures;
        } else {
            run.page_ms.push_back(ms);
        }
        std::this_thread::sleep_for(50ms);
    }
    for (auto& h : hosts) h->pause();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string base = "/proc/" + std::to_string(view);
    run.rss_kb = proc_kb(base + "/status", "VmRSS:");
    run.pss_kb = proc_kb(base + "/smaps_rollup", "Pss:");
    run.cpu_share = (cpu_seconds(view) - cpu_before) / wall;
    std::uint64_t published = 0;
    for (auto& h : hosts) published += h->published();
    run.values_per_s = static_cast<double>(published - published_before) / wall;
    std::this_thread::sleep_for(1s);  // the last values reach the stream
    streams.pause();
    run.latencies = streams.take_latencies();
    run.streams_closed = streams.closed();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto number = [&] { return i + 1 < argc ? std::atof(argv[++i]) : -1; };
        if (a == "--seconds") {
            config.seconds = number();
        } else if (a == "--hosts") {
            config.hosts = static_cast<int>(number());
        } else if (a == "--sensors") {
            config.sensors = static_cast<int>(number());
        } else if (a == "--rate") {
            config.rate = static_cast<int>(number());
        } else if (a == "--streams") {
            config.streams = static_cast<int>(number());
        } else if (a == "--window") {
            config.window_s = static_cast<int>(number());
        } else if (a == "--view" && i + 1 < argc) {
            config.view = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: nemlo_view_bench [--seconds N] [--hosts N] [--sensors N] [--rate N] [--streams N] "
                         "[--window S] [--view PATH]\n");
            return 2;
        }
    }
    if (config.seconds <= 0 || config.hosts < 1 || config.sensors < 1 || config.rate < 1 || config.streams < 1 ||
        config.window_s < 1) {
        std::fprintf(stderr, "nemlo_view_bench: every number must be positive\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char dir_template[] = "/tmp/nemlo-view-bench.XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::string dir = dir_template;

    const int broker_port = free_port();
    std::ofstream(dir + "/mosquitto.conf")
        << "listener " << broker_port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << "max_queued_messages 100000\nuser " << user_name() << "\n";
    const pid_t broker = spawn({"/usr/sbin/mosquitto", "-c", dir + "/mosquitto.conf"}, dir + "/mosquitto.log");
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        const int fd = connect_to(broker_port);
        up = fd >= 0;
        if (fd >= 0) ::close(fd);
        if (!up) std::this_thread::sleep_for(10ms);
    }
    if (broker < 0 || !up) {
        std::fprintf(stderr, "nemlo_view_bench: mosquitto did not start\n");
        return 1;
    }
    const std::string view_log = dir + "/nemlo-view.log";
    const pid_t view = spawn({config.view, "--broker", "127.0.0.1:" + std::to_string(broker_port), "--listen",
                              "127.0.0.1:0", "--window", std::to_string(config.window_s)},
                             view_log);
    int port = 0;
    for (int i = 0; i < 500 && port == 0; ++i) {
        const std::string log = read_text(view_log);
        const auto at = log.find("serving http://127.0.0.1:");
        if (at != std::string::npos) port = std::atoi(log.c_str() + at + 25);
        if (port == 0) std::this_thread::sleep_for(10ms);
    }
    if (view < 0 || port == 0) {
        std::fprintf(stderr, "nemlo_view_bench: nemlo-view did not start: %s\n", read_text(view_log).c_str());
        stop(broker);
        return 1;
    }

    // For a page to be opened on it while the runs go on (bench/view_page.py).
    std::fprintf(stderr, "nemlo_view_bench: nemlo-view at http://127.0.0.1:%d/\n", port);
    std::fflush(stderr);
    mosquitto_lib_init();
    const auto per_run = static_cast<std::int64_t>(config.seconds * config.rate * 1.2) + 100;
    SentTimes sent(config.hosts, config.sensors, 2 * per_run);
    std::vector<std::unique_ptr<Host>> hosts;
    for (int h = 0; h < config.hosts; ++h) hosts.push_back(std::make_unique<Host>(h, broker_port, config, sent));
    std::this_thread::sleep_for(1s);  // connected, retained records in

    std::vector<Run> runs;
    runs.push_back(measure(config, port, view, hosts, sent, 1, 1));
    runs.push_back(measure(config, port, view, hosts, sent, config.streams, hosts.front()->next_seq()));
    const long peak_kb = proc_kb("/proc/" + std::to_string(view) + "/status", "VmHWM:");
    hosts.clear();
    stop(view);
    stop(broker);

    std::printf(
        "| open event streams | values/s | publish to event: p50 / p99 | GET / p50 / p99 / max | CPU "
        "(nemlo-view) | memory (RSS / PSS) |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|\n");
    int status = 0;
    for (const Run& r : runs) {
        std::printf(
            "| %d | %.0f | %.1f ms / %.1f ms | %.1f / %.1f / %.1f ms%s | %.1f%% of one core | %.1f / %.1f MB |\n",
            r.streams, r.values_per_s, percentile(r.latencies, 0.5), percentile(r.latencies, 0.99),
            percentile(r.page_ms, 0.5), percentile(r.page_ms, 0.99), percentile(r.page_ms, 1.0),
            r.page_failures ? (" (" + std::to_string(r.page_failures) + " failed)").c_str() : "", 100 * r.cpu_share,
            static_cast<double>(r.rss_kb) / 1024, static_cast<double>(r.pss_kb) / 1024);
        if (r.latencies.empty()) status = 1;
    }
    std::printf(
        "\n%d hosts x %d sensors at %d values/s each for %.0f s per run; latency from the publish call (QoS 1) "
        "to the value's event read on an open stream, %zu and %zu samples; GET / on a new connection every 50 ms, "
        "%zu and %zu answers; nemlo-view keeps %d s of values per sensor. Largest resident size: %.1f MB. Streams "
        "closed by nemlo-view for reading slowly: %llu. The %d streams were open, each with its first bytes, "
        "%.0f ms after the first connect (with the first run's values kept).\n",
        config.hosts, config.sensors, config.rate, config.seconds, runs[0].latencies.size(), runs[1].latencies.size(),
        runs[0].page_ms.size(), runs[1].page_ms.size(), config.window_s, static_cast<double>(peak_kb) / 1024,
        static_cast<unsigned long long>(runs[0].streams_closed + runs[1].streams_closed), config.streams,
        runs[1].open_ms);
    std::string rm = "rm -rf " + dir;
    (void)!std::system(rm.c_str());
    return status;
}
