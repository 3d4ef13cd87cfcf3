// nemlo-view's HTTP server: one thread, one epoll set, every connection a
// non-blocking socket with its own input and output buffers, so an open page
// costs memory, never a thread. The brokers' threads hand their messages in
// through post(); the loop applies them to the State and appends the events
// to every open event stream.
//
//   /             the page (and its script, style and plotting library)
//   /events       Server-Sent Events: a snapshot, then every change; a
//                 reconnect with Last-Event-ID gets what it missed instead
//   /api/sensors  the snapshot as JSON
//   /metrics      the Prometheus text exposition
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "state.h"

namespace nemlo::view {

struct ServerOptions {
    std::string listen = "127.0.0.1:8080";  // ADDR:PORT, [V6ADDR]:PORT; port 0 takes a free one
    std::size_t max_connections = 4096;
    // An event stream whose reader falls this far behind is closed (its page
    // reconnects and resumes from its last event).
    std::size_t max_stream_backlog = 4u << 20;
    std::size_t max_request = 16384;
    std::int64_t heartbeat_ms = 15000;  // a comment on quiet streams
    std::int64_t idle_ms = 60000;       // a connection without a request is closed
    // Events go out to the streams at most this often, each stream's in one
    // write, however many values arrive in between (0: at once).
    std::int64_t batch_ms = 5;
    // Messages waiting for the loop beyond this are dropped (and counted).
    std::size_t max_inbox = 200000;
    // Monotonic and wall-clock milliseconds; tests give their own.
    std::function<std::int64_t()> steady_ms;
    std::function<std::int64_t()> wall_ms;
};

class Server {
public:
    // Binds and listens; throws std::runtime_error with the reason.
    Server(State& state, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The address and port bound, e.g. "127.0.0.1:8080".
    std::string address() const;
    int port() const { return port_; }

    // Serves until stop(). `on_fd` is polled as well: e.g. a signalfd, whose
    // handler returns false to stop.
    void run(int extra_fd = -1, const std::function<bool()>& on_extra = {});
    // From any thread.
    void stop();
    void post(std::string topic, std::string payload);
    void post_broker(std::string name, bool connected);

    // Touched by the loop's thread only.
    std::size_t connections() const { return connections_.size(); }
    std::size_t streams() const;
    std::uint64_t inbox_dropped() const;

private:
    struct Connection;
    struct Posted {
        bool broker = false;
        bool connected = false;
        std::string topic;  // or the broker's name
        std::string payload;
    };

    void accept_all();
    void readable(Connection& c);
    void writable(Connection& c);
    void handle(Connection& c, const std::string& request);
    void respond(Connection& c, int status, const std::string& type, const std::string& body, bool head,
                 const std::string& extra_headers = {});
    void open_stream(Connection& c, const std::string& last_event_id);
    void send(Connection& c, std::string bytes);
    void send(Connection& c, std::shared_ptr<const std::string> bytes);
    void flush(Connection& c);
    void close(int fd);
    void drain();
    // The events drained since the last batch, to every stream.
    void broadcast();
    void tick();
    std::string metrics_extra() const;

    State& state_;
    ServerOptions options_;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    int port_ = 0;
    std::string host_;
    std::map<int, std::unique_ptr<Connection>> connections_;
    std::int64_t last_tick_ = 0;
    std::string batch_;                            // events not yet sent to the streams
    std::shared_ptr<const std::string> snapshot_;  // the last one sent, while it is current
    std::uint64_t snapshot_id_ = 0;
    std::uint64_t snapshot_messages_ = 0;
    std::int64_t batch_since_ = 0;
    std::uint64_t served_ = 0;
    std::uint64_t streams_closed_slow_ = 0;
    std::uint64_t refused_connections_ = 0;
    std::int64_t accept_paused_until_ = 0;  // out of descriptors: accept again then
    std::uint64_t accept_pauses_ = 0;

    mutable std::mutex mutex_;
    std::vector<Posted> inbox_;
    std::uint64_t inbox_dropped_ = 0;
    bool stop_ = false;
};

// One event as Server-Sent Events text: "id: N\nevent: TYPE\ndata: ...\n\n".
std::string sse_text(const Event& e);

}  // namespace nemlo::view
