// Worker processes: one per port, each owning the library for that port alone.
//
// The library serialises every exchange of a process behind one lock, so
// sensors served from one process take turns even on different ports. The
// gateway therefore runs each configured port (a serial path, or a USB
// bridge's description) in a process of its own: this program again, started
// with `--worker` and a SOCK_SEQPACKET socket to the parent as descriptor 3.
// It is started fresh (never a bare fork of the parent, whose broker thread
// and queue it must not share) and reads no file: the parent sends it the
// port's sensors in one message, and it never sees the broker's password.
//
// The worker runs a Scheduler on its sensors and sends every reading and
// event back as one message each, plain data; the parent commits a reading
// to the queue before the publisher hears of it.
//
// Stopping: the parent shuts down its end of the socket; the worker stops its
// streams (the stop frame goes out and the results still in the line are
// read and sent), closes its ports and exits 0. A parent that dies, even by
// SIGKILL, ends the socket the same way, so no stream outlives the gateway.
// SIGTERM or SIGINT sent to the worker itself (systemd stopping the whole
// unit, Ctrl-C in a terminal) does the same; SIGHUP is the parent's alone.
//
// A worker that ends in any other way (killed, crashed, or gone without being
// asked) is lost: the parent logs it, publishes "worker lost" on the status
// topic of each of its sensors and starts it again after a back-off
// (reopen_first, doubling up to reopen_max; back to reopen_first once a
// worker had run longer than reopen_max). A worker asked to stop (on a
// reload) that is still running 10 s later is killed, and reported lost.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "durable_queue.h"
#include "scheduler.h"
#include "worker_codec.h"

namespace nemlo::gateway {

// The worker's side: serves the sensors the parent sends over `fd` until
// the parent shuts the socket or SIGTERM/SIGINT arrives. Exit status.
int worker_main(int fd);

// Which worker serves a sensor: its serial path, or "usb:" and the
// bridge's description.
std::string port_key(const SensorSpec& spec);

// The parent's side.
class Workers {
public:
    struct Sinks {
        Scheduler::ReadingSink reading;
        Scheduler::EventSink event;
        // After each batch of messages from the workers (and when the due
        // function says so).
        std::function<void()> round;
    };

    // `program` is started as `program --worker` (e.g. /proc/self/exe).
    Workers(std::string program, Sinks sinks, SchedulerOptions options = {});
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts a worker for every port of `sensors`; on a later call, stops
    // the workers of ports no longer there and restarts only those whose
    // sensors changed (each once the old one is gone), leaving the rest
    // running.
    void apply(const std::vector<SensorSpec>& sensors);
    // Serves the workers (their messages, their exits, restarts that came
    // due) until `signal_fd`, a signalfd that includes SIGCHLD, yields
    // another signal; returns that signal's number. What a sink throws is
    // thrown from here once the round is done (the first of the round).
    int wait(int signal_fd);
    // Asks every worker to stop and serves them until they have exited, up
    // to `timeout`; those still running then are killed.
    void stop(std::chrono::milliseconds timeout);

    // Asks wait() for a round though no message came: `due` says in how
    // many milliseconds (-1: none wanted).
    void set_due(std::function<int()> due) { due_ = std::move(due); }

    std::uint64_t lost() const { return lost_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Worker {
        std::string key;
        std::vector<SensorSpec> sensors;
        pid_t pid = -1;
        int fd = -1;
        bool stopping = false;  // asked to stop
        bool killed = false;    // killed for not stopping in time
        Clock::time_point stop_by{};
        bool removed = false;  // not to be started again
        std::optional<int> status;
        std::optional<std::vector<SensorSpec>> next;  // start these once it is gone
        Clock::time_point started{};
        Clock::time_point due{};  // next start, while pid < 0
        std::chrono::milliseconds backoff{0};
        std::string start_failure;  // why the last start failed, until one succeeds
    };

    void spawn(Worker& w);
    void not_started(Worker& w, const std::string& why);
    void ask_to_stop(Worker& w);
    bool read_messages(Worker& w);
    void reap();
    void settle();
    int poll_timeout() const;
    void guard(const std::function<void()>& call);

    static constexpr std::chrono::seconds kStopGrace{10};

    const std::string program_;
    Sinks sinks_;
    const SchedulerOptions options_;
    std::map<std::string, Worker> workers_;
    std::uint64_t lost_ = 0;
    std::exception_ptr failure_;
    std::vector<char> buffer_ = std::vector<char>(wire::kMaxMessage);
    std::function<int()> due_;
    // wait()'s, kept from one poll to the next.
    std::vector<pollfd> fds_;
    std::vector<Worker*> served_;
};

}  // namespace nemlo::gateway
