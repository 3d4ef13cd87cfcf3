#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/nemlo-gateway-test.XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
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

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int run(const std::vector<std::string>& argv) {
    Process p(argv, "/dev/null");
    return p.wait().value_or(-1);
}

Process::Process(const std::vector<std::string>& argv, const std::string& output_file) : output_file_(output_file) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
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
        wait(5s);
    }
}

void Process::signal(int signal_number) const { ::kill(pid_, signal_number); }

bool Process::running() {
    if (status_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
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

Broker::Broker(std::string extra, int port) : port_(port ? port : free_port()), extra_(std::move(extra)) { start(); }

Broker::~Broker() { stop(); }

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
        return ok || !process_->running();
    });
    if (!up || !process_->running()) throw std::runtime_error("mosquitto did not start: " + log());
}

void Broker::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
}

std::string Broker::log() const { return read_file(dir_.file("log")); }

Subscriber::Subscriber(int port, const std::string& topic, const std::string& client_id, const std::string& user,
                       const std::string& password)
    : topic_(topic) {
    static const int initialised = mosquitto_lib_init();
    (void)initialised;
    mosq_ = mosquitto_new(client_id.empty() ? nullptr : client_id.c_str(), client_id.empty(), this);
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [this] { return connected_; });
}

Subscriber::~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::on_connect(mosquitto* m, void* self, int rc) {
    auto* s = static_cast<Subscriber*>(self);
    if (rc != 0) return;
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

bool Subscriber::wait(const std::function<bool(const std::vector<Message>&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(messages_); });
}

namespace {

// The state letter and the parent from /proc/PID/stat; the command name
// (in parentheses) may hold spaces, so fields are counted after its ')'.
bool stat_of(pid_t pid, char& state, pid_t& parent) {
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

SeqReport seq_report(const std::vector<Message>& messages, const std::string& sensor) {
    static const std::regex seq_pattern("\"seq\":([0-9]+)");
    SeqReport r;
    std::set<std::int64_t> seen;
    for (const Message& m : messages) {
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

}  // namespace nemlo::gateway_test
