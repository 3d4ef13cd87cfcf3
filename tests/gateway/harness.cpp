#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nemlo::gateway_test {

bool loopback_reachable() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool reached = false;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        reached = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (client >= 0) ::close(client);
    }
    ::close(listener);
    return reached;
}

namespace {

class LoopbackNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        if (!loopback_reachable()) {
            GTEST_SKIP() << "no loopback network here (127.0.0.1 cannot be reached): these tests run a broker on it";
        }
    }
};

}  // namespace

bool skip_without_loopback() {
    ::testing::AddGlobalTestEnvironment(new LoopbackNetwork);
    return true;
}

TempDir::TempDir() {
    // An empty TMPDIR counts as unset, otherwise the directory would be created directly under the
    // root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nemlo-gateway-test.XXXXXX";
    // mkdtemp replaces the six X characters inside the string itself, so the pattern holds the
    // real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning, so the port is not reserved: the caller has to bind it
// soon.
int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// slow condition can overrun the timeout, because the deadline is checked between calls.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The output is discarded. A command still running after the default patience gives -1 and is
// killed when p goes out of scope; one ended by a signal gives 128 plus the signal number.
int run(const std::vector<std::string>& argv) {
    Process p(argv, "/dev/null");
    return p.wait().value_or(-1);
}

Process::Process(const std::vector<std::string>& argv, const std::string& output_file, int taken_below)
    : output_file_(output_file) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    for (int fd = 3; fd < taken_below; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
    // The child gets a clean signal mask whatever this thread blocks.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        // Waiting after the kill reaps the child, so that it does not linger as a zombie.
        wait(5s);
    }
}

void Process::signal(int signal_number) const { ::kill(pid_, signal_number); }

// Tells whether the child still runs and, as a side effect, reaps it. A child can be reaped once,
// so the result is kept in status_ and later calls answer from there without touching the pid,
// which the system may have reused.
bool Process::running() {
    if (status_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // A normal exit gives its own code, a signal gives 128 plus its number: SIGKILL, which is 9,
    // becomes 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (!eventually([this] { return !running(); }, timeout)) return std::nullopt;
    return status_;
}

namespace {

std::string user_name() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "root";
}

}  // namespace

// The port is settled before start() runs and stays the same for later starts, so clients can
// reconnect after a restart.
Broker::Broker(std::string extra, int port) : port_(port ? port : free_port()), extra_(std::move(extra)) { start(); }

Broker::~Broker() { stop(); }

// Rewrites the configuration, launches mosquitto and returns once a TCP connection succeeds. The
// directory outlives stop(), so a second start finds the saved persistence and appends to the same
// log. An allow_anonymous line is added unless the extra text already mentions that setting.
void Broker::start() {
    dir_.write("mosquitto.conf",
               "per_listener_settings false\npersistence true\npersistence_location " + dir_.path() +
                   "/\nautosave_interval 1\nlog_dest stderr\nlog_type all\n" +
                   // As root, mosquitto would otherwise become its own user, who
                   // cannot read this directory.
                   "user " + user_name() + "\n" + "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                   (extra_.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") + extra_ +
                   "\n");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("log"));
    // Up once it accepts a connection.
    const bool up = eventually([this] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port_));
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(s);
        // A broker that has died also ends the polling, so a bad configuration fails at once
        // instead of using up the whole timeout. That is why the process is checked again below.
        return ok || !process_->running();
    });
    if (!up || !process_->running()) throw std::runtime_error("mosquitto did not start: " + log());
}

void Broker::stop() {
    // Makes a second stop harmless, for example when a test stops the broker and the destructor
    // then does so again.
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
}

std::string Broker::log() const { return read_file(dir_.file("log")); }

// Connects in the background and waits until the subscription is acknowledged, so that messages
// published afterwards are not missed. A timeout does not throw: a test that cares must ask
// connected().
Subscriber::Subscriber(int port, const std::string& topic, const std::string& client_id, const std::string& user,
                       const std::string& password)
    : topic_(topic) {
    // A function-local static runs the library's set-up once, however many subscribers are created
    // and from whichever thread.
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    // Without a client id the library generates one, which it allows only with a clean session;
    // both arguments therefore depend on the same test.
    mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), client_id.empty(), this);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    // From here the callbacks run on the library's own thread, which is why the shared members are
    // locked.
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [this] { return connected_; });
}

Subscriber::~Subscriber() {
    mosquitto_disconnect(mosq_);
    // Without force, this joins the network thread, which ends because of the disconnect just
    // requested. The handle must be destroyed last, when no callback can still use it.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) return;
    // Subscribing here rather than in the constructor repeats the subscription after a reconnect,
    // which a clean session needs because the broker has forgotten it.
    mosquitto_subscribe(m, nullptr, s->topic_.c_str(), 1);
}

// Ready once the broker acknowledged the subscription.
void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    {
        const std::lock_guard lock(s->mutex_);
        s->connected_ = true;
    }
    s->changed_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(self);
    {
        const std::lock_guard lock(s->mutex_);
        // The library frees the message once the callback returns, so topic and payload are
        // copied. The payload has an explicit length and need not end in a null byte.
        s->messages_.push_back(
            {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
             m->retain});
    }
    s->changed_.notify_all();
}

std::vector<Message> Subscriber::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<Message> Subscriber::on(const std::string& topic) const {
    std::vector<Message> out;
    for (const Message& m : messages()) {
        if (m.topic == topic) out.push_back(m);
    }
    return out;
}

bool Subscriber::connected() const {
    const std::lock_guard lock(mutex_);
    return connected_;
}

// The predicate runs with the mutex held, so it must look at the list it is given; calling
// messages() or on() from it would deadlock.
bool Subscriber::wait(const std::function<bool(const std::vector<Message>&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

namespace {

// The state letter and the parent from /proc/PID/stat; the command name
// (in parentheses) may hold spaces, so fields are counted after its ')'.
bool stat_of(pid_t pid, char& state, pid_t& parent) {
    // A process that has gone gives an empty text, which has no ')' and so returns false. The
    // search runs from the end because the name may itself contain ')': in "42 (a) b) S 7" the
    // state is S and the parent 7.
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    long ppid = 0;
    if (!(fields >> state >> ppid)) return false;
    parent = static_cast<pid_t>(ppid);
    return true;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        // Process directories have purely numeric names; entries such as "self" or "meminfo" are
        // skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        char state = 0;
        pid_t ppid = 0;
        if (stat_of(pid, state, ppid) && ppid == parent && state != 'Z') out.push_back(pid);
    }
    return out;
}

bool alive(pid_t pid) {
    char state = 0;
    pid_t ppid = 0;
    return stat_of(pid, state, ppid) && state != 'Z';
}

// Compares the link targets in /proc/PID/fd with the path as text, so the path must be the
// resolved name and not a symbolic link to it. A descriptor closed during the scan gives an empty
// target and does not match.
bool holds_open(pid_t pid, const std::string& path) {
    std::error_code ignored;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == path) return true;
    }
    return false;
}

pid_t child_holding(pid_t parent, const std::string& path) {
    for (const pid_t pid : children_of(parent)) {
        if (holds_open(pid, path)) return pid;
    }
    return -1;
}

// Selects messages whose topic ends in "/SENSOR/value" and checks their numbers for repeats and
// holes. Received numbers 1, 2, 4, 4 give max 4, one duplicate and the gap 3. Numbers lost after
// the highest one received cannot show up as gaps.
SeqReport seq_report(const std::vector<Message>& messages, const std::string& sensor) {
    static const std::regex seq_pattern("\"seq\":([0-9]+)");
    SeqReport r;
    std::set<std::int64_t> seen;
    for (const Message& m : messages) {
        // The 7 counts the leading slash and the six characters of "/value". For sensor "t1" the
        // ending is 9 long, so "h1/t1/value" is compared from position 2. The size test comes
        // first to keep the unsigned subtraction from wrapping.
        if (m.topic.size() < sensor.size() + 7 ||
            m.topic.compare(m.topic.size() - sensor.size() - 7, std::string::npos, "/" + sensor + "/value") != 0) {
            continue;
        }
        std::smatch match;
        if (!std::regex_search(m.payload, match, seq_pattern)) continue;
        const std::int64_t seq = std::stoll(match[1]);
        r.seqs.push_back(seq);
        if (!seen.insert(seq).second) ++r.duplicates;
        r.max = std::max(r.max, seq);
    }
    for (std::int64_t n = 1; n <= r.max; ++n) {
        if (seen.count(n) == 0) r.gaps.push_back(n);
    }
    return r;
}

std::string gateway_path() { return NEMLO_GATEWAY_PATH; }

std::string config_text(int broker_port, const std::string& queue, const std::vector<SensorLine>& sensors,
                        const std::string& broker_extra) {
    // The extra broker lines must come before [queue], since a TOML key belongs to the table
    // header above it.
    std::string text = "[broker]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker_port) +
                       "\nkeepalive_s = 10\n" + broker_extra + "\n[queue]\npath = \"" + queue + "\"\n";
    for (const SensorLine& s : sensors) {
        text += "\n[[sensor]]\nname = \"" + s.name + "\"\nport = \"" + s.port + "\"\n" + s.mode + "\n" + s.extra;
    }
    return text;
}

}  // namespace nemlo::gateway_test

namespace nemlo::gateway_test {

// Gives -1 for a payload without a sequence number. Unlike seq_report, it does not look at the
// topic.
std::int64_t seq_of(const std::string& payload) {
    static const std::regex seq_pattern("\"seq\":([0-9]+)");
    std::smatch m;
    return std::regex_search(payload, m, seq_pattern) ? std::stoll(m[1]) : -1;
}

FakeBroker::FakeBroker(bool listening) : port_(free_port()) {
    // Close-on-exec keeps spawned children from inheriting the pipe; non-blocking lets serve()
    // drain it until it is empty.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    policy_ = [](const Publish&) { return true; };
    if (listening) listen();
    // The thread starts last, when the pipe and the policy it uses are in place.
    thread_ = std::make_unique<std::thread>([this] { serve(); });
}

FakeBroker::~FakeBroker() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The byte wakes serve() from its poll so that it sees stop_ promptly. The descriptors are
    // closed after the join, when the thread no longer uses them.
    const ssize_t n = ::write(wake_[1], "x", 1);
    (void)n;
    thread_->join();
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FakeBroker::listen() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        throw std::runtime_error("the fake broker cannot listen on its port");
    }
    {
        const std::lock_guard lock(mutex_);
        listener_ = s;
    }
    // Wakes serve(), which may be polling without a listener, so that it picks up the new one.
    const ssize_t n = ::write(wake_[1], "x", 1);
    (void)n;
}

void FakeBroker::set_policy(Policy policy) {
    const std::lock_guard lock(mutex_);
    policy_ = std::move(policy);
}

void FakeBroker::close_on(Policy matches) {
    const std::lock_guard lock(mutex_);
    close_on_ = std::move(matches);
}

void FakeBroker::refuse(int code, int times) {
    const std::lock_guard lock(mutex_);
    refuse_code_ = code;
    refuse_times_ = times;
}

void FakeBroker::garble_next() {
    const std::lock_guard lock(mutex_);
    garble_ = true;
}

// The caller must hold mutex_, which keeps replies from the serving thread and from release_held()
// from mixing. The loop handles partial sends, and a failed send drops the rest.
void FakeBroker::send_locked(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void FakeBroker::release_held(bool reverse) {
    const std::lock_guard lock(mutex_);
    std::vector<std::size_t> held;
    held.swap(held_);
    if (reverse) std::reverse(held.begin(), held.end());
    for (const std::size_t i : held) {
        Publish& p = publishes_[i];
        // Packet ids belong to a connection, so a publish from an earlier one is not acknowledged
        // on the present one.
        if (p.connection != connection_) continue;
        // A PUBACK is type byte 0x40, length 2 and the packet id with its high byte first: id 258
        // is sent as 1, 2.
        const std::string ack{'\x40', '\x02', static_cast<char>(p.mid >> 8), static_cast<char>(p.mid & 0xFF)};
        send_locked(client_, ack);
        p.acked = true;
    }
    changed_.notify_all();
}

void FakeBroker::drop() {
    const std::lock_guard lock(mutex_);
    // Shutting down instead of closing leaves the descriptor to serve(), whose recv then returns 0
    // and which closes it there.
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    held_.clear();
}

std::vector<FakeBroker::Publish> FakeBroker::publishes() const {
    const std::lock_guard lock(mutex_);
    return publishes_;
}

void FakeBroker::close_on_other_protocols() {
    const std::lock_guard lock(mutex_);
    close_other_protocols_ = true;
}

int FakeBroker::other_protocols() const {
    const std::lock_guard lock(mutex_);
    return other_protocols_;
}

int FakeBroker::connects() const {
    const std::lock_guard lock(mutex_);
    return connects_;
}

bool FakeBroker::wait(const std::function<bool(const std::vector<Publish>&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(publishes_); });
}

void FakeBroker::hold_connack() {
    const std::lock_guard lock(mutex_);
    hold_connack_ = true;
}

bool FakeBroker::connack_held() const {
    const std::lock_guard lock(mutex_);
    return connack_held_fd_ >= 0;
}

void FakeBroker::release_connack() {
    const std::lock_guard lock(mutex_);
    if (connack_held_fd_ >= 0 && connack_held_fd_ == client_) {
        send_locked(connack_held_fd_, std::string{'\x20', '\x02', '\x00', '\x00'});
    }
    connack_held_fd_ = -1;
}

bool FakeBroker::handle(int fd, unsigned char first, const std::string& body, int connection) {
    const unsigned type = first >> 4;
    const std::lock_guard lock(mutex_);
    if (type == 1 && body.size() > 6 && body[6] != 4) {
        // Another protocol than 3.1.1 (MQTT 5): refused as a 3.1.1 broker
        // does, "unacceptable protocol version"; not counted as a connect.
        ++other_protocols_;
        if (close_other_protocols_) {
            ::shutdown(fd, SHUT_RDWR);
            return false;
        }
        send_locked(fd, std::string{'\x20', '\x02', '\x00', '\x01'});
    } else if (type == 1) {  // CONNECT
        ++connects_;
        if (garble_) {
            garble_ = false;
            send_locked(fd, std::string{'\x20', '\x05', '\x00', '\x00', '\x01', '\x02', '\x03'});
        } else if (refuse_times_ > 0) {
            --refuse_times_;
            send_locked(fd, std::string{'\x20', '\x02', '\x00', static_cast<char>(refuse_code_)});
        } else if (hold_connack_) {
            hold_connack_ = false;
            connack_held_fd_ = fd;
            changed_.notify_all();
        } else {
            send_locked(fd, std::string{'\x20', '\x02', '\x00', '\x00'});
        }
    } else if (type == 3 && body.size() >= 2) {  // PUBLISH
        Publish p;
        p.qos = (first >> 1) & 3;
        p.dup = (first & 8) != 0;
        p.retain = (first & 1) != 0;
        p.connection = connection;
        const std::size_t length =
            static_cast<std::size_t>(static_cast<unsigned char>(body[0])) * 256 + static_cast<unsigned char>(body[1]);
        p.topic = body.substr(2, length);
        std::size_t at = 2 + length;
        if (p.qos > 0 && body.size() >= at + 2) {
            p.mid = (static_cast<unsigned char>(body[at]) << 8) | static_cast<unsigned char>(body[at + 1]);
            at += 2;
        }
        p.payload = body.substr(std::min(at, body.size()));
        if (close_on_ && close_on_(p)) {
            p.closed_on = true;
            publishes_.push_back(p);
            ::shutdown(fd, SHUT_RDWR);
            changed_.notify_all();
            return false;
        }
        const bool now = policy_(p);
        publishes_.push_back(p);
        if (p.qos > 0) {
            if (now) {
                send_locked(
                    fd, std::string{'\x40', '\x02', static_cast<char>(p.mid >> 8), static_cast<char>(p.mid & 0xFF)});
                publishes_.back().acked = true;
            } else {
                held_.push_back(publishes_.size() - 1);
            }
        }
    } else if (type == 12) {  // PINGREQ
        send_locked(fd, std::string{'\xD0', '\x00'});
    }
    changed_.notify_all();
    return true;
}

void FakeBroker::serve() {
    std::string buffer;
    int connection = 0;
    for (;;) {
        int listener, client;
        {
            const std::lock_guard lock(mutex_);
            if (stop_) return;
            listener = listener_;
            client = client_;
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {client >= 0 ? client : listener, POLLIN, 0}};
        const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, 200);
        if (n < 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].fd < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (client < 0) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const std::lock_guard lock(mutex_);
            client_ = fd;
            connection_ = ++connection;
            buffer.clear();
            continue;
        }
        char chunk[65536];
        const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) {
            const std::lock_guard lock(mutex_);
            ::close(client_);
            client_ = -1;
            held_.clear();
            changed_.notify_all();
            continue;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        for (;;) {
            if (buffer.size() < 2) break;
            std::size_t length = 0, shift = 0, at = 1;
            bool complete = false;
            while (at < buffer.size() && at < 5) {
                const auto byte = static_cast<unsigned char>(buffer[at++]);
                length |= static_cast<std::size_t>(byte & 0x7F) << shift;
                shift += 7;
                if (!(byte & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (!complete || buffer.size() < at + length) break;
            const auto first = static_cast<unsigned char>(buffer[0]);
            const std::string body = buffer.substr(at, length);
            buffer.erase(0, at + length);
            if ((first >> 4) == 14) {  // DISCONNECT
                const std::lock_guard lock(mutex_);
                ::shutdown(client_, SHUT_RDWR);
                break;
            }
            if (!handle(client, first, body, connection)) {
                buffer.clear();  // what came after it is never read
                break;
            }
        }
    }
}

}  // namespace nemlo::gateway_test
