#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "assets.h"

namespace nemlo::view {

namespace {

// Nothing on the page may come from anywhere but this server.
constexpr const char* kCommonHeaders =
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'; "
    "frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";

std::int64_t steady_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wall_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// "ADDR:PORT" or "[ADDR]:PORT".
std::pair<std::string, std::string> split_address(const std::string& text) {
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            throw std::runtime_error("--listen " + text + ": expected [ADDRESS]:PORT");
        }
        return {text.substr(1, close - 1), text.substr(close + 2)};
    }
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw std::runtime_error("--listen " + text + ": expected ADDRESS:PORT");
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

struct Server::Connection {
    int fd = -1;
    std::string in;
    // What waits to be sent: pieces shared between connections (one event
    // batch or snapshot for every stream), the first sent up to out_offset.
    std::deque<std::shared_ptr<const std::string>> out;
    std::size_t out_offset = 0;
    std::size_t out_bytes = 0;  // not yet sent
    bool idle() const { return out.empty(); }
    bool stream = false;
    bool close_after_write = false;
    bool want_write = false;
    bool peer_closed = false;  // nothing more will be read: only the answers are left to write
    std::int64_t last_activity = 0;
    std::int64_t last_sent = 0;
};

std::string sse_text(const Event& e) {
    // A line of the data ends at CR, LF or CR LF (JSON's whitespace may hold
    // any of them); each becomes a data line of its own.
    std::string out = "id: " + std::to_string(e.id) + "\nevent: " + e.type + "\ndata: ";
    for (std::size_t i = 0; i < e.data.size(); ++i) {
        const char c = e.data[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < e.data.size() && e.data[i + 1] == '\n') ++i;
            out += "\ndata: ";
        } else {
            out += c;
        }
    }
    return out + "\n\n";
}

Server::Server(State& state, ServerOptions options) : state_(state), options_(std::move(options)) {
    if (!options_.steady_ms) options_.steady_ms = steady_now;
    if (!options_.wall_ms) options_.wall_ms = wall_now;
    const auto [host, port] = split_address(options_.listen);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) throw std::runtime_error("--listen " + options_.listen + ": " + ::gai_strerror(rc));
    std::string failure;
    for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failure = std::strerror(errno);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 512) != 0) {
            failure = std::strerror(errno);
            ::close(fd);
            continue;
        }
        listener_ = fd;
    }
    ::freeaddrinfo(found);
    if (listener_ < 0) throw std::runtime_error("cannot listen on " + options_.listen + ": " + failure);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
    char name[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &a->sin6_addr, name, sizeof name);
        port_ = ntohs(a->sin6_port);
        host_ = std::string("[") + name + "]";
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &a->sin_addr, name, sizeof name);
        port_ = ntohs(a->sin_port);
        host_ = name;
    }
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
}

Server::~Server() {
    for (auto& [fd, c] : connections_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

std::string Server::address() const { return host_ + ":" + std::to_string(port_); }

std::size_t Server::streams() const {
    std::size_t n = 0;
    for (const auto& [fd, c] : connections_) n += c->stream ? 1u : 0u;
    return n;
}

std::uint64_t Server::inbox_dropped() const {
    const std::lock_guard lock(mutex_);
    return inbox_dropped_;
}

void Server::stop() {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void Server::post(std::string topic, std::string payload) {
    const std::lock_guard lock(mutex_);
    if (inbox_.size() >= options_.max_inbox) {
        ++inbox_dropped_;
        return;
    }
    inbox_.push_back({false, false, std::move(topic), std::move(payload)});
    if (inbox_.size() == 1) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

void Server::post_broker(std::string name, bool connected) {
    const std::lock_guard lock(mutex_);
    inbox_.push_back({true, connected, std::move(name), {}});
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void Server::run(int extra_fd, const std::function<bool()>& on_extra) {
    if (extra_fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = extra_fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, extra_fd, &ev);
    }
    last_tick_ = options_.steady_ms();
    std::vector<epoll_event> events(256);
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stop_) break;
        }
        int timeout = 1000;
        if (accept_paused_until_ != 0) {
            const std::int64_t left = accept_paused_until_ - options_.steady_ms();
            if (left <= 0) {
                accept_paused_until_ = 0;
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = listener_;
                ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
            } else {
                timeout = static_cast<int>(std::min<std::int64_t>(left, timeout));
            }
        }
        if (!batch_.empty()) {
            const std::int64_t left = batch_since_ + options_.batch_ms - options_.steady_ms();
            if (left <= 0) {
                broadcast();
            } else {
                timeout = static_cast<int>(std::min<std::int64_t>(left, timeout));
            }
        }
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
            if (fd == listener_) {
                accept_all();
            } else if (fd == wake_) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                drain();
            } else if (fd == extra_fd) {
                if (on_extra && !on_extra()) {
                    const std::lock_guard lock(mutex_);
                    stop_ = true;
                }
            } else {
                auto it = connections_.find(fd);
                if (it == connections_.end()) continue;
                Connection& c = *it->second;
                if (what & (EPOLLERR | EPOLLHUP)) {
                    close(fd);
                    continue;
                }
                if (what & EPOLLOUT) {
                    writable(c);
                    if (connections_.count(fd) == 0) continue;
                }
                if (what & EPOLLIN) readable(c);
            }
        }
        tick();
    }
    if (extra_fd >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, extra_fd, nullptr);
}

void Server::accept_all() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the rest wait in the backlog, and the
                // listener is left alone for a moment instead of waking the
                // loop again at once.
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
                accept_paused_until_ = options_.steady_ms() + 100;
                ++accept_pauses_;
            }
            return;
        }
        if (connections_.size() >= options_.max_connections) {
            ++refused_connections_;
            static const std::string busy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->last_activity = options_.steady_ms();
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        connections_[fd] = std::move(c);
    }
}

void Server::close(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
}

void Server::readable(Connection& c) {
    const int fd = c.fd;
    const std::int64_t now = options_.steady_ms();
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            // Closed, or only shut for writing after its requests (as
            // HTTP/1.0 clients may): those are answered first.
            if (c.stream || (c.in.empty() && c.idle())) {
                close(fd);
                return;
            }
            c.peer_closed = true;
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            close(fd);
            return;
        }
        // A stream's page sends nothing more; what it does send is ignored.
        if (c.stream) continue;
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.in.size() > options_.max_request + sizeof buffer) break;
    }
    c.last_activity = now;
    // One request at a time: the next is read once this one's answer is out.
    while (!c.stream && !c.close_after_write && c.idle()) {
        const std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos || end > options_.max_request) {
            if (c.in.size() > options_.max_request) {
                c.in.clear();
                respond(c, 431, "text/plain; charset=utf-8", "request too large\n", false, "Connection: close\r\n");
                c.close_after_write = true;
                flush(c);
            }
            return;
        }
        const std::string request = c.in.substr(0, end + 2);
        c.in.erase(0, end + 4);
        handle(c, request);
        if (connections_.count(fd) == 0) return;
        if (c.peer_closed) c.close_after_write = true;
        flush(c);
        if (connections_.count(fd) == 0) return;
    }
    if (c.peer_closed) {
        if (c.idle()) {
            close(fd);
            return;
        }
        c.close_after_write = true;
        flush(c);
    }
}

void Server::writable(Connection& c) {
    const int fd = c.fd;
    flush(c);
    if (connections_.count(fd) == 0) return;
    // Requests that waited behind the answer.
    if (!c.stream && c.idle() && !c.in.empty()) readable(c);
}

void Server::send(Connection& c, std::string bytes) { send(c, std::make_shared<const std::string>(std::move(bytes))); }

void Server::send(Connection& c, std::shared_ptr<const std::string> bytes) {
    if (bytes->empty()) return;
    c.out_bytes += bytes->size();
    c.out.push_back(std::move(bytes));
}

void Server::flush(Connection& c) {
    const int fd = c.fd;
    // Taken before sending: once the bytes are out, the peer may act on them.
    const std::int64_t now = options_.steady_ms();
    while (!c.out.empty()) {
        iovec pieces[64];
        int count = 0;
        for (std::size_t i = 0; i < c.out.size() && count < 64; ++i, ++count) {
            const std::string& piece = *c.out[i];
            const std::size_t skip = i == 0 ? c.out_offset : 0;
            pieces[count].iov_base = const_cast<char*>(piece.data() + skip);
            pieces[count].iov_len = piece.size() - skip;
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            close(fd);
            return;
        }
        auto sent = static_cast<std::size_t>(n);
        c.out_bytes -= sent;
        c.last_sent = now;
        while (sent > 0) {
            const std::size_t left = c.out.front()->size() - c.out_offset;
            if (sent < left) {
                c.out_offset += sent;
                break;
            }
            sent -= left;
            c.out.pop_front();
            c.out_offset = 0;
        }
    }
    if (c.out.empty() && c.close_after_write) {
        close(fd);
        return;
    }
    const bool want = !c.out.empty();
    if (want != c.want_write || c.peer_closed) {
        c.want_write = want;
        epoll_event ev{};
        // A peer that shut its side is readable for ever: not watched for it.
        ev.events = (c.peer_closed ? 0u : EPOLLIN | EPOLLRDHUP) | (want ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    }
}

void Server::respond(Connection& c, int status, const std::string& type, const std::string& body, bool head,
                     const std::string& extra_headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + kCommonHeaders + extra_headers +
                      "\r\n";
    if (!head) out += body;
    send(c, std::move(out));
    ++served_;
}

void Server::handle(Connection& c, const std::string& request) {
    const std::size_t line_end = request.find("\r\n");
    const std::string line = request.substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
        respond(c, 400, "text/plain; charset=utf-8", "bad request\n", false, "Connection: close\r\n");
        c.close_after_write = true;
        return;
    }
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const bool http10 = line.compare(sp2 + 1, 8, "HTTP/1.0") == 0;
    std::string last_event_id;
    bool keep_alive = !http10;
    bool has_body = false;
    std::size_t pos = line_end + 2;
    while (pos < request.size()) {
        const std::size_t end = request.find("\r\n", pos);
        const std::string header = request.substr(pos, end - pos);
        pos = end + 2;
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(header.substr(0, colon));
        const std::string value = trim(header.substr(colon + 1));
        if (name == "last-event-id") last_event_id = value;
        if (name == "connection") {
            const std::string v = lower(value);
            if (v.find("close") != std::string::npos) keep_alive = false;
            if (v.find("keep-alive") != std::string::npos) keep_alive = true;
        }
        if ((name == "content-length" && value != "0") || name == "transfer-encoding") has_body = true;
    }
    const std::string connection = keep_alive ? "" : "Connection: close\r\n";
    if (!keep_alive) c.close_after_write = true;
    if (method != "GET" && method != "HEAD") {
        respond(c, 405, "text/plain; charset=utf-8", "only GET and HEAD\n", method == "HEAD",
                "Allow: GET, HEAD\r\nConnection: close\r\n");
        c.close_after_write = true;
        return;
    }
    if (has_body) {
        // Not read: the connection cannot carry another request.
        c.close_after_write = true;
    }
    const bool head = method == "HEAD";
    const std::size_t query = target.find('?');
    std::string query_text;
    if (query != std::string::npos) {
        query_text = target.substr(query + 1);
        target.resize(query);
    }
    if (target == "/events") {
        // ?last_id=N does what Last-Event-ID does, for clients that cannot set headers.
        if (last_event_id.empty() && query_text.rfind("last_id=", 0) == 0) last_event_id = query_text.substr(8);
        if (head) {
            respond(c, 200, "text/event-stream", "", true, connection);
            return;
        }
        open_stream(c, last_event_id);
        return;
    }
    if (target == "/api/sensors") {
        respond(c, 200, "application/json", state_.snapshot_json() + "\n", head,
                "Cache-Control: no-store\r\n" + connection);
        return;
    }
    if (target == "/metrics") {
        respond(c, 200, "text/plain; version=0.0.4; charset=utf-8", state_.metrics_text(metrics_extra()), head,
                "Cache-Control: no-store\r\n" + connection);
        return;
    }
    if (target == "/") target = "/index.html";
    if (const Asset* asset = find_asset(target)) {
        respond(c, 200, std::string(asset->type), std::string(asset->body), head,
                "Cache-Control: no-cache\r\n" + connection);
        return;
    }
    respond(c, 404, "text/plain; charset=utf-8", "not found\n", head, connection);
}

void Server::open_stream(Connection& c, const std::string& last_event_id) {
    // The streams open so far get the events before the new one's snapshot
    // (or resumption), which already holds them.
    broadcast();
    c.stream = true;
    c.close_after_write = false;
    c.in.clear();
    std::string out = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n") +
                      kCommonHeaders + "X-Accel-Buffering: no\r\n\r\nretry: 2000\n\n";
    std::optional<std::vector<Event>> missed;
    if (!last_event_id.empty()) {
        std::uint64_t id = 0;
        const auto [end, ec] = std::from_chars(last_event_id.data(), last_event_id.data() + last_event_id.size(), id);
        if (ec == std::errc() && end == last_event_id.data() + last_event_id.size()) missed = state_.since(id);
    }
    if (missed) {
        for (const Event& e : *missed) out += sse_text(e);
        send(c, std::move(out));
    } else {
        send(c, std::move(out));
        // Pages that open together share one snapshot while nothing changed.
        if (!snapshot_ || snapshot_id_ != state_.last_id() || snapshot_messages_ != state_.messages()) {
            snapshot_ = std::make_shared<const std::string>(
                sse_text(Event{state_.last_id(), "snapshot", state_.snapshot_json()}));
            snapshot_id_ = state_.last_id();
            snapshot_messages_ = state_.messages();
        }
        send(c, snapshot_);
    }
    ++served_;
}

void Server::drain() {
    std::vector<Posted> posted;
    {
        const std::lock_guard lock(mutex_);
        posted.swap(inbox_);
    }
    if (posted.empty()) return;
    const std::int64_t now = options_.wall_ms();
    if (batch_.empty()) batch_since_ = options_.steady_ms();
    for (Posted& p : posted) {
        for (const Event& e : p.broker ? state_.broker(p.topic, p.connected) : state_.apply(p.topic, p.payload, now)) {
            batch_ += sse_text(e);
        }
    }
    if (options_.batch_ms <= 0) broadcast();
}

void Server::broadcast() {
    if (batch_.empty()) return;
    const auto text = std::make_shared<const std::string>(std::move(batch_));
    batch_.clear();
    std::vector<int> slow;
    std::vector<int> streams;
    for (auto& [fd, c] : connections_) {
        if (!c->stream) continue;
        if (c->out_bytes + text->size() > options_.max_stream_backlog) {
            slow.push_back(fd);
            continue;
        }
        send(*c, text);
        streams.push_back(fd);
    }
    for (const int fd : slow) {
        ++streams_closed_slow_;
        close(fd);
    }
    for (const int fd : streams) {
        auto it = connections_.find(fd);
        if (it != connections_.end()) flush(*it->second);
    }
}

void Server::tick() {
    const std::int64_t now = options_.steady_ms();
    if (now - last_tick_ < 1000) return;
    last_tick_ = now;
    std::vector<int> idle;
    std::vector<int> beat;
    for (auto& [fd, c] : connections_) {
        if (c->stream) {
            if (c->idle() && now - std::max(c->last_sent, c->last_activity) >= options_.heartbeat_ms) {
                beat.push_back(fd);
            }
        } else if (now - std::max(c->last_activity, c->last_sent) >= options_.idle_ms) {
            idle.push_back(fd);
        }
    }
    for (const int fd : idle) close(fd);
    for (const int fd : beat) {
        Connection& c = *connections_.at(fd);
        send(c, ": keep-alive\n\n");
        c.last_activity = now;
        flush(c);
    }
}

std::string Server::metrics_extra() const {
    std::string out;
    out += "# HELP nemlo_view_event_streams Open event streams.\n# TYPE nemlo_view_event_streams gauge\n";
    out += "nemlo_view_event_streams " + std::to_string(streams()) + "\n";
    out += "# HELP nemlo_view_connections Open HTTP connections.\n# TYPE nemlo_view_connections gauge\n";
    out += "nemlo_view_connections " + std::to_string(connections_.size()) + "\n";
    out +=
        "# HELP nemlo_view_streams_closed_slow_total Event streams closed for reading too slowly.\n"
        "# TYPE nemlo_view_streams_closed_slow_total counter\n";
    out += "nemlo_view_streams_closed_slow_total " + std::to_string(streams_closed_slow_) + "\n";
    out +=
        "# HELP nemlo_view_connections_refused_total Connections refused beyond the limit.\n"
        "# TYPE nemlo_view_connections_refused_total counter\n";
    out += "nemlo_view_connections_refused_total " + std::to_string(refused_connections_) + "\n";
    out +=
        "# HELP nemlo_view_accept_pauses_total Times new connections waited for a free descriptor.\n"
        "# TYPE nemlo_view_accept_pauses_total counter\n";
    out += "nemlo_view_accept_pauses_total " + std::to_string(accept_pauses_) + "\n";
    out +=
        "# HELP nemlo_view_inbox_dropped_total Messages dropped while the server fell behind.\n"
        "# TYPE nemlo_view_inbox_dropped_total counter\n";
    out += "nemlo_view_inbox_dropped_total " + std::to_string(inbox_dropped()) + "\n";
    return out;
}

}  // namespace nemlo::view
