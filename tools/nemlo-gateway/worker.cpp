#include "worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "log.h"
#include "worker_codec.h"

// posix_spawn() takes the environment as an argument; passing this one hands the parent's
// environment to the worker.
extern char** environ;

namespace nemlo::gateway {

namespace {

// Takes the raw status from waitpid(). sigabbrev_np() gives the name without its prefix, so signal
// 9 reads "killed by signal 9 (SIGKILL)"; for a number it does not know it gives null and only the
// number is shown.
std::string describe(int status, bool asked) {
    if (WIFSIGNALED(status)) {
        const int n = WTERMSIG(status);
        const char* name = ::sigabbrev_np(n);
        return "killed by signal " + std::to_string(n) + (name ? std::string(" (SIG") + name + ")" : "");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    return asked ? "exited" : "exited without being asked";
}

std::string now_text() { return iso_time(SystemClock::now()); }

}  // namespace

// Sensors with equal keys share one worker. The prefix keeps a bridge's description apart from a
// port path with the same text.
std::string port_key(const SensorSpec& spec) { return spec.usb.empty() ? spec.port : "usb:" + spec.usb; }

int worker_main(int fd) {
    std::string message;
    std::optional<std::vector<SensorSpec>> sensors;
    if (wire::receive_any(fd, message, 0) == 1) sensors = wire::decode_config(message);
    if (!sensors) {
        log_line("worker: no sensors from the gateway on descriptor " + std::to_string(fd));
        return 1;
    }

    // SIGTERM and SIGINT stop the worker as the parent's end of the socket
    // does; taken through a signalfd, blocked before the scheduler's thread
    // starts so that it inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);

    // As much room for readings as the system grants (net.core.wmem_max)
    // while the parent is busy with the disk; past that the worker waits in
    // send(), and its sensors' results wait in their lines' buffers.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

    std::map<std::string, std::uint32_t> index;
    for (std::uint32_t i = 0; i < sensors->size(); ++i) index.emplace((*sensors)[i].name, i);
    std::mutex send_mutex;
    const auto send = [&](const std::string& record) {
        const std::lock_guard lock(send_mutex);
        while (::send(fd, record.data(), record.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    };
    Scheduler scheduler(
        [&](const std::string& sensor, const std::string& time, std::uint16_t value) {
            send(wire::encode(wire::Reading{index.at(sensor), value, time}));
        },
        [&](SensorEvent e) {
            const std::uint32_t i = index.at(e.sensor);
            send(wire::encode(wire::Event{i, std::move(e)}));
        });
    scheduler.start(*sensors);

    pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, signal_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) != 0) {
            if (wire::receive_any(fd, message, MSG_DONTWAIT) == -1) continue;
            break;  // the parent's end shut (or a record it never sends)
        }
        if (fds[0].revents != 0) break;
    }
    scheduler.stop();
    ::close(fd);
    return 0;
}

Workers::Workers(std::string program, Sinks sinks, SchedulerOptions options)
    : program_(std::move(program)), sinks_(std::move(sinks)), options_(options) {}

// stop() logs a sink's failure instead of throwing it, as a destructor needs.
Workers::~Workers() { stop(std::chrono::seconds(10)); }

void Workers::spawn(Worker& w) {
    w.status.reset();
    w.stopping = false;
    w.killed = false;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        not_started(w, std::string("no socket: ") + std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);  // clears close-on-exec, also when sv[1] is 3
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "nemlo-gateway";
    char arg1[] = "--worker";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program_.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(sv[1]);
    if (error != 0) {
        ::close(sv[0]);
        not_started(w, "cannot start " + program_ + ": " + std::strerror(error));
        return;
    }
    w.pid = pid;
    w.fd = sv[0];
    w.start_failure.clear();
    w.started = Clock::now();
    const std::string config = wire::encode_config(w.sensors);
    // A worker that died at once shows as its end of file and exit.
    while (::send(w.fd, config.data(), config.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// A worker that could not be started (no descriptors, no memory, the
// program gone) is tried again after reopen_max; its sensors' status says
// why, once for as long as it keeps failing the same way.
void Workers::not_started(Worker& w, const std::string& why) {
    w.due = Clock::now() + options_.reopen_max;
    const std::string reason = "worker for " + w.key + ": " + why;
    if (reason == w.start_failure) return;
    w.start_failure = reason;
    log_line(reason + "; trying again in " + std::to_string(options_.reopen_max.count()) + " ms");
    for (const SensorSpec& s : w.sensors) {
        guard([&] { sinks_.event(SensorEvent::status(s.name, now_text(), SensorState::kWorkerLost, reason)); });
    }
}

// Shutting the writing side wakes the worker's poll loop with an end of stream, while its last
// records can still be read here.
void Workers::ask_to_stop(Worker& w) {
    if (w.pid < 0) return;
    if (w.fd >= 0) ::shutdown(w.fd, SHUT_WR);
    // Only the first request sets the deadline, so repeated changes of the configuration do not
    // prolong it.
    if (!w.stopping) w.stop_by = Clock::now() + kStopGrace;
    w.stopping = true;
}

// Compares the wanted groups with the workers, port by port. A change to one sensor restarts the
// worker of its port with all the sensors on it, and workers of unchanged groups go on
// undisturbed.
void Workers::apply(const std::vector<SensorSpec>& sensors) {
    std::map<std::string, std::vector<SensorSpec>> ports;
    std::vector<std::string> order;
    for (const SensorSpec& s : sensors) {
        auto [it, fresh] = ports.try_emplace(port_key(s));
        // The map sorts by key; this list keeps the order of the configuration for starting new
        // workers.
        if (fresh) order.push_back(it->first);
        it->second.push_back(s);
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
        Worker& w = it->second;
        const auto wanted = ports.find(w.key);
        if (wanted == ports.end()) {
            // No process runs, only a restart is pending, so the entry can go at once. A running
            // one is marked instead and settle() erases it after its exit.
            if (w.pid < 0) {
                it = workers_.erase(it);
                continue;
            }
            w.removed = true;
            w.next.reset();
            for (const SensorSpec& s : w.sensors) log_line("sensor " + s.name + ": stopped (removed or changed)");
            ask_to_stop(w);
        } else if (w.pid < 0) {
            w.sensors = wanted->second;  // waiting for a restart: start with these
        } else if (w.next ? *w.next != wanted->second : w.sensors != wanted->second) {
            // Changed: the old worker stops first (it holds the port), then
            // the new one starts.
            for (const SensorSpec& s : w.sensors) log_line("sensor " + s.name + ": stopped (removed or changed)");
            // A later change overwrites the waiting list: going from A to B and back to A before
            // the old worker has stopped still ends in one restart, with A.
            w.next = wanted->second;
            ask_to_stop(w);
        }
        // A port that comes back while its old worker is stopping keeps its entry, and settle()
        // starts it again instead of erasing it.
        if (wanted != ports.end()) w.removed = false;
        ++it;
    }
    for (const std::string& key : order) {
        if (workers_.count(key) != 0) continue;
        Worker& w = workers_[key];
        w.key = key;
        w.sensors = ports[key];
        spawn(w);
    }
}

bool Workers::read_messages(Worker& w) {
    bool any = false;
    for (int i = 0; i < 4096 && w.fd >= 0; ++i) {
        std::size_t size = 0;
        const int r = wire::receive(w.fd, buffer_.data(), size, MSG_DONTWAIT);
        if (r == -1) break;
        if (r <= 0) {
            ::close(w.fd);
            w.fd = -1;
            break;
        }
        any = true;
        std::optional<wire::Message> message = wire::decode(std::string_view(buffer_.data(), size));
        if (!message) continue;
        if (auto* reading = std::get_if<wire::Reading>(&*message)) {
            if (reading->sensor < w.sensors.size()) {
                guard([&] { sinks_.reading(w.sensors[reading->sensor].name, reading->time, reading->value); });
            }
        } else if (auto* event = std::get_if<wire::Event>(&*message)) {
            if (event->sensor < w.sensors.size()) {
                event->event.sensor = w.sensors[event->sensor].name;
                guard([&] { sinks_.event(std::move(event->event)); });
            }
        }
    }
    return any;
}

// Loops because several exits can merge into one SIGCHLD. It only notes the status and leaves
// w.pid set, so records still in the socket are read before settle() ends the worker.
void Workers::reap() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto& [key, w] : workers_) {
            if (w.pid == pid) w.status = status;
        }
    }
}

// Workers whose socket ended and whose exit was reaped are done: a stopped
// one is replaced by its next sensors (or removed), a lost one is reported
// and started again after its back-off.
void Workers::settle() {
    const auto now = Clock::now();
    for (auto it = workers_.begin(); it != workers_.end();) {
        Worker& w = it->second;
        if (w.pid >= 0 && w.fd < 0 && w.status) {
            const int status = *w.status;
            const bool clean = w.stopping && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            const pid_t pid = w.pid;
            w.pid = -1;
            if (!clean) {
                ++lost_;
                if (now - w.started > options_.reopen_max) w.backoff = std::chrono::milliseconds(0);
                w.backoff =
                    w.backoff.count() == 0 ? options_.reopen_first : std::min(w.backoff * 2, options_.reopen_max);
                w.due = now + w.backoff;
                const std::string reason =
                    "worker for " + w.key + " (pid " + std::to_string(pid) + ") " + describe(status, w.stopping);
                log_line(reason +
                         (w.removed ? "" : "; starting it again in " + std::to_string(w.backoff.count()) + " ms"));
                for (const SensorSpec& s : w.sensors) {
                    guard([&] {
                        sinks_.event(SensorEvent::status(s.name, now_text(), SensorState::kWorkerLost, reason));
                    });
                }
            } else {
                w.due = now;
            }
            if (w.removed) {
                it = workers_.erase(it);
                continue;
            }
            if (w.next) {
                w.sensors = std::move(*w.next);
                w.next.reset();
            }
        }
        if (w.pid >= 0 && w.stopping && !w.killed && !w.status && now >= w.stop_by) {
            log_line("worker for " + w.key + " (pid " + std::to_string(w.pid) + ") did not stop in " +
                     std::to_string(kStopGrace.count()) + " s; killing it");
            ::kill(w.pid, SIGKILL);
            w.killed = true;
        }
        if (w.pid < 0 && !w.removed && now >= w.due) spawn(w);
        ++it;
    }
}

// Looks for the same two deadlines that settle() acts on, a start and a kill, and must follow it
// when those conditions change. With neither pending, -1 lets poll() wait for a descriptor alone.
int Workers::poll_timeout() const {
    std::optional<Clock::time_point> next;
    for (const auto& [key, w] : workers_) {
        std::optional<Clock::time_point> at;
        if (w.pid < 0 && !w.removed) at = w.due;
        if (w.pid >= 0 && w.stopping && !w.killed && !w.status) at = w.stop_by;
        if (at) next = next ? std::min(*next, *at) : *at;
    }
    if (!next) return -1;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and poll() would spin until the
    // time came.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
}

int Workers::wait(int signal_fd) {
    std::vector<pollfd>& fds = fds_;
    std::vector<Worker*>& served = served_;
    for (;;) {
        fds.assign(1, {signal_fd, POLLIN, 0});
        served.clear();
        for (auto& [key, w] : workers_) {
            if (w.fd < 0) continue;
            fds.push_back({w.fd, POLLIN, 0});
            served.push_back(&w);
        }
        int timeout = poll_timeout();
        const int due = due_ ? due_() : -1;
        if (due >= 0) timeout = timeout < 0 ? due : std::min(timeout, due);
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 0;
        bool any = false;
        for (std::size_t i = 0; i < served.size(); ++i) {
            if (fds[i + 1].revents != 0) any = read_messages(*served[i]) || any;
        }
        if (!any && due >= 0) any = due_() == 0;
        if (any && sinks_.round) guard(sinks_.round);
        int result = 0;
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                info.ssi_signo != SIGCHLD) {
                result = static_cast<int>(info.ssi_signo);
            }
        }
        reap();
        settle();
        // A sink's failure goes to the caller once the workers' state is whole.
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        if (result != 0) return result;
    }
}

// Asks all workers to stop, serves them until they are gone or the time is up, then kills the
// rest. Marking them removed makes settle() erase them instead of starting them again.
void Workers::stop(std::chrono::milliseconds timeout) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        Worker& w = it->second;
        if (w.pid < 0) {
            it = workers_.erase(it);
            continue;
        }
        w.removed = true;
        w.next.reset();
        ask_to_stop(w);
        ++it;
    }
    const auto deadline = Clock::now() + timeout;
    while (!workers_.empty() && Clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<Worker*> served;
        for (auto& [key, w] : workers_) {
            if (w.fd < 0) continue;
            fds.push_back({w.fd, POLLIN, 0});
            served.push_back(&w);
        }
        // Exits come as SIGCHLD, which is blocked here: look every 20 ms.
        if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
        bool any = false;
        for (std::size_t i = 0; i < served.size(); ++i) {
            // No signal descriptor is in this list, so the indices match without an offset.
            if (fds[i].revents != 0) any = read_messages(*served[i]) || any;
        }
        if (any && sinks_.round) guard(sinks_.round);
        reap();
        settle();
    }
    for (auto& [key, w] : workers_) {
        if (w.pid < 0) continue;
        log_line("worker for " + key + " (pid " + std::to_string(w.pid) + ") did not stop in time; killed");
        ::kill(w.pid, SIGKILL);
        // The kill closes the worker's end, so reading comes to the end of the stream after the
        // records it had already sent; read_messages() then sets w.fd to -1.
        while (w.fd >= 0) {
            pollfd fd{w.fd, POLLIN, 0};
            ::poll(&fd, 1, 1000);
            read_messages(w);
        }
        ::waitpid(w.pid, nullptr, 0);
    }
    // Covers the records read after the kills, which no earlier round has seen.
    if (!workers_.empty() && sinks_.round) guard(sinks_.round);
    workers_.clear();
    // Stopping goes on whatever a sink does; what failed is told, not thrown.
    if (failure_) {
        try {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        } catch (const std::exception& e) {
            log_line(std::string("while stopping the workers: ") + e.what());
        } catch (...) {
            log_line("while stopping the workers: an unknown failure");
        }
    }
}

// A sink that throws leaves the workers' bookkeeping as it was: the first
// failure is kept for the caller and the rest of the round goes on.
void Workers::guard(const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        // Later failures are let go until wait() or stop() has taken this one out.
        if (!failure_) failure_ = std::current_exception();
    }
}

}  // namespace nemlo::gateway
