// What the gateway's tests run against: Debian's mosquitto on a free
// loopback port, a libmosquitto subscriber that keeps every message, the
// gateway as a child process, and helpers for files and polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace nemlo::gateway_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a loaded two-core machine must still pass.
constexpr auto kPatience = std::chrono::milliseconds(20000);

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// A loopback port nobody listens on right now.
int free_port();
// Polls `done` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// Runs a command to completion; its exit status (-1 when it did not exit).
int run(const std::vector<std::string>& argv);

// A child process with stdout and stderr in a file. With `taken_below`,
// every descriptor from 3 up to it is open in the child (/dev/null) when it
// starts, as in a process that holds many (the descriptor limit must allow
// it), so the child's own come after.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& output_file, int taken_below = 0);
    ~Process();  // SIGKILL if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signal_number) const;
    // Exit status, or 128 + signal; nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = kPatience);
    bool running();
    std::string output() const { return read_file(output_file_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_file_;
};

// Whether this machine has a loopback network: a listener on 127.0.0.1 that
// a connection reaches. A build machine may have none (a chroot or a
// namespace with lo down), and then no broker can run.
bool loopback_reachable();

// Skips every test of the program, saying why, where loopback_reachable()
// is false. For the programs whose tests all run a broker; called once, at
// start-up:  const bool kNeedsLoopback = skip_without_loopback();
bool skip_without_loopback();

// mosquitto -c CONFIG on 127.0.0.1:port, in its own directory (persistence
// there). `extra` is added to the listener's config.
class Broker {
public:
    explicit Broker(std::string extra = {}, int port = 0);
    ~Broker();
    int port() const { return port_; }
    // Stops it (SIGTERM, so it saves its persistence) and starts it again
    // on the same port.
    void stop();
    void start();
    std::string log() const;

private:
    TempDir dir_;
    int port_;
    std::string extra_;
    std::unique_ptr<Process> process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A subscriber to `topic` with QoS 1. With a client id it keeps a session
// on the broker (clean session off), so a broker restart loses nothing for it.
class Subscriber {
public:
    Subscriber(int port, const std::string& topic, const std::string& client_id = {}, const std::string& user = {},
               const std::string& password = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Message> messages() const;
    std::vector<Message> on(const std::string& topic) const;
    // Waits until `done` holds for the messages so far.
    bool wait(const std::function<bool(const std::vector<Message>&)>& done,
              std::chrono::milliseconds timeout = kPatience);
    bool connected() const;

private:
    static void on_connect(mosquitto*, void*, int);
    static void on_subscribe(mosquitto*, void*, int, int, const int*);
    static void on_message(mosquitto*, void*, const mosquitto_message*);
    mosquitto* mosq_ = nullptr;
    std::string topic_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    bool connected_ = false;
};

// The processes whose parent is `parent` (from /proc), exited ones aside.
std::vector<pid_t> children_of(pid_t parent);
// The process runs (it exists and is no zombie).
bool alive(pid_t pid);
// The process holds `path` open.
bool holds_open(pid_t pid, const std::string& path);
// The child of `parent` that holds `path` open, or -1.
pid_t child_holding(pid_t parent, const std::string& path);

// The seq numbers of one sensor's value messages.
struct SeqReport {
    std::vector<std::int64_t> seqs;  // as received
    std::int64_t max = 0;
    std::uint64_t duplicates = 0;
    std::vector<std::int64_t> gaps;  // numbers in 1..max never received
};
SeqReport seq_report(const std::vector<Message>& messages, const std::string& sensor);

// A stand-in MQTT 3.1.1 broker on a loopback port that acknowledges as a
// test likes: one client at a time; a CONNECT of another protocol version
// (MQTT 5) refused with "unacceptable protocol version", as 3.1.1 brokers
// do; CONNECT answered with CONNACK (the
// code given to refuse(), or a garbled packet after garble()); every
// PUBLISH recorded, and acknowledged at once or held, as the policy says;
// PINGREQ answered. Until listen() nothing listens on its port.
class FakeBroker {
public:
    struct Publish {
        std::string topic;
        std::string payload;
        int mid = 0;
        int qos = 0;
        bool dup = false;
        bool retain = false;
        int connection = 0;  // 1 for the first client connection
        bool acked = false;
        bool closed_on = false;  // the connection was closed on it, unacknowledged
    };
    // true: acknowledge at once; false: hold the PUBACK.
    using Policy = std::function<bool(const Publish&)>;

    explicit FakeBroker(bool listening = true);
    ~FakeBroker();
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    int port() const { return port_; }
    void listen();
    void set_policy(Policy policy);
    // A PUBLISH this matches is not acknowledged: the connection is closed
    // on it, as a broker does on a message it will not take (an ACL that
    // disconnects, a packet above its maximum). Empty: none.
    void close_on(Policy matches);
    // Refuses the next `times` CONNECTs with CONNACK code `code`.
    void refuse(int code, int times);
    // Answers the next CONNECT with bytes that are no MQTT packet.
    void garble_next();
    // Sends the PUBACKs held so far, newest first when `reverse`.
    void release_held(bool reverse = false);
    // Closes the client's connection (held PUBACKs are forgotten).
    void drop();
    // The next CONNECT waits for its CONNACK until release_connack() (true
    // once such a CONNECT has come).
    void hold_connack();
    bool connack_held() const;
    void release_connack();
    std::vector<Publish> publishes() const;
    int connects() const;
    // CONNECTs of another protocol version, refused.
    int other_protocols() const;
    // From now on such a CONNECT is answered by closing the connection, as
    // some brokers of MQTT 3.1.1 only do (RabbitMQ 3.10).
    void close_on_other_protocols();
    bool wait(const std::function<bool(const std::vector<Publish>&)>& done,
              std::chrono::milliseconds timeout = kPatience);

private:
    void serve();
    // false: the connection was closed on this packet.
    bool handle(int fd, unsigned char type, const std::string& body, int connection);
    void send_locked(int fd, const std::string& bytes);

    int port_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int client_ = -1;
    int connects_ = 0;
    int other_protocols_ = 0;
    bool close_other_protocols_ = false;
    int connection_ = 0;
    int refuse_code_ = 0;
    int refuse_times_ = 0;
    bool garble_ = false;
    bool hold_connack_ = false;
    int connack_held_fd_ = -1;
    Policy policy_;
    Policy close_on_;
    std::vector<Publish> publishes_;
    std::vector<std::size_t> held_;  // indexes into publishes_
    std::unique_ptr<std::thread> thread_;
};

// The value messages' seq numbers among a fake broker's publishes.
std::int64_t seq_of(const std::string& payload);

// The nemlo-gateway binary under test.
std::string gateway_path();

// nemlo-gateway on a configuration, host name h1, with any further
// arguments; its output in a log file of its own under `dir`.
class Gateway {
public:
    Gateway(const TempDir& dir, const std::string& config, std::vector<std::string> extra = {}, int taken_below = 0)
        : output_(dir.file("gateway-" + std::to_string(++runs_) + ".log")) {
        std::vector<std::string> argv{gateway_path(), "--config", config, "--host-name", "h1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<Process>(argv, output_, taken_below);
    }
    Process& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }
    std::string log() const { return read_file(output_); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // The worker serving the port at `path`, once there is one.
    pid_t worker(const std::string& path) const {
        pid_t found = -1;
        eventually([&] { return (found = child_holding(process_->pid(), path)) > 0; });
        return found;
    }

private:
    static inline int runs_ = 0;
    std::string output_;
    std::unique_ptr<Process> process_;
};

// One [[sensor]] table of a test configuration: its name, port and mode
// ("measure_every_ms = 50" or "stream = true"), and any further lines.
struct SensorLine {
    std::string name;
    std::string port;
    std::string mode;
    std::string extra = {};
};

// A configuration for a broker on loopback at `broker_port` (with
// `broker_extra` lines in its table), the queue at `queue` and the sensors.
std::string config_text(int broker_port, const std::string& queue, const std::vector<SensorLine>& sensors,
                        const std::string& broker_extra = {});

}  // namespace nemlo::gateway_test
