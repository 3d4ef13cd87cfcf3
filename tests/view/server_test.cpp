// nemlo-view's HTTP server on a loopback port, driven through sockets: the
// page and its files, the JSON and metrics endpoints, event streams with
// resumption, many streams at once, a reader that falls behind, and the
// keep-alive and idle times on an injected clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "prometheus_text.h"
#include "server.h"
#include "state.h"

namespace nemlo::view {
namespace {

using namespace std::chrono_literals;
// Generous: a loaded two-core machine must still pass.
constexpr int kPatienceMs = 20000;

class Client {
public:
    // `receive_buffer`: a small one keeps the kernel from reading ahead for
    // a client that does not read.
    explicit Client(int port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void shutdown_writing() { ::shutdown(fd_, SHUT_WR); }
    void send(const std::string& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    void get(const std::string& path, const std::string& headers = {}) {
        send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
    }
    // Reads until `text` has arrived (true) or the peer closed or time ran out.
    bool read_until(const std::string& text, int timeout_ms = kPatienceMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::size_t from = consumed_;
        while (received_.find(text, from) == std::string::npos) {
            if (received_.size() > from + text.size()) from = received_.size() - text.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }
    // One whole response (headers and Content-Length body), consumed.
    struct Response {
        int status = 0;
        std::string headers;
        std::string body;
    };
    Response response() {
        Response r;
        if (!read_until("\r\n\r\n")) return r;
        const std::size_t end = received_.find("\r\n\r\n", consumed_);
        r.headers = received_.substr(consumed_, end + 4 - consumed_);
        r.status = std::stoi(r.headers.substr(9, 3));
        const std::size_t length_at = r.headers.find("Content-Length: ");
        const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(r.headers.substr(length_at + 16));
        while (received_.size() < end + 4 + length && read_some(kPatienceMs)) {
        }
        r.body = received_.substr(end + 4, length);
        consumed_ = end + 4 + length;
        return r;
    }
    // True when the server closed the connection within the time.
    bool closed(int timeout_ms = kPatienceMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (!read_some(100) && eof_) return true;
        }
        return false;
    }
    const std::string& received() const { return received_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string received_;
    std::size_t consumed_ = 0;
};

std::string value_payload(std::int64_t seq, std::uint32_t value) {
    return "{\"sensor\":\"s\",\"seq\":" + std::to_string(seq) +
           ",\"time\":\"2026-12-23T22:30:49.123456Z\",\"value\":" + std::to_string(value) + ",\"epoch\":7}";
}

// A server on a free loopback port, run by a thread of its own, with the
// clock the test moves.
class ServerTest : public ::testing::Test {
protected:
    static ServerOptions unbatched() {
        ServerOptions o;
        o.batch_ms = 0;
        return o;
    }
    // Events at once unless a test batches them.
    void start(ServerOptions options = unbatched(), StateOptions state_options = {}) {
        options.listen = "127.0.0.1:0";
        options.steady_ms = [this] { return clock_.load(); };
        options.wall_ms = [] { return std::int64_t{1798065049000}; };
        state_ = std::make_unique<State>(state_options);
        server_ = std::make_unique<Server>(*state_, options);
        thread_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
            thread_.join();
        }
    }
    // The clock moves; a harmless message wakes the loop to notice.
    void advance(std::int64_t ms) {
        clock_ += ms;
        server_->post("elsewhere/x", "");
    }
    int port() const { return server_->port(); }
    // Messages posted so far have been applied once the state's last event
    // is `id` (the loop takes them in order).
    void wait_for_event(std::uint64_t id) {
        Client c(port());
        const std::string wanted = "{\"last_id\":" + std::to_string(id) + ",";
        for (int i = 0; i < kPatienceMs / 10; ++i) {
            c.get("/api/sensors");
            if (c.response().body.rfind(wanted, 0) == 0) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "no event " << id;
    }

    std::atomic<std::int64_t> clock_{1000000};
    std::unique_ptr<State> state_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

TEST_F(ServerTest, ServesThePageAndEverythingItLoads) {
    start();
    Client c(port());
    ASSERT_TRUE(c.connected());
    // One keep-alive connection for all of them, in order.
    struct Case {
        std::string path;
        int status;
        std::string type;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "<script src=\"/uplot/uPlot.iife.min.js\"></script>"},
        {"/index.html?x=1", 200, "text/html; charset=utf-8", "/app.js"},
        {"/app.js", 200, "text/javascript; charset=utf-8", "new EventSource('/events')"},
        {"/style.css", 200, "text/css; charset=utf-8", "article.sensor"},
        {"/uplot/uPlot.iife.min.js", 200, "text/javascript; charset=utf-8", "uPlot"},
        {"/uplot/uPlot.min.css", 200, "text/css; charset=utf-8", ".uplot"},
        {"/uplot/LICENSE", 200, "text/plain; charset=utf-8", "The MIT License"},
        {"/api/sensors", 200, "application/json", "\"hosts\":[]"},
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "nemlo_view_event_streams 0"},
        {"/nothing", 404, "text/plain; charset=utf-8", "not found"},
        {"/../etc/passwd", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const Case& k : cases) {
        c.get(k.path);
        const Client::Response r = c.response();
        EXPECT_EQ(r.status, k.status) << k.path;
        EXPECT_NE(r.headers.find("Content-Type: " + k.type + "\r\n"), std::string::npos) << k.path << r.headers;
        EXPECT_NE(r.body.find(k.contains), std::string::npos) << k.path;
        // Nothing on the page may come from elsewhere.
        EXPECT_NE(r.headers.find("Content-Security-Policy: default-src 'self';"), std::string::npos) << k.path;
    }
    // The page names no other origin.
    c.get("/");
    const std::string page = c.response().body;
    EXPECT_EQ(page.find("http"), std::string::npos);
    EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
}

TEST_F(ServerTest, RefusesWhatItDoesNotServe) {
    start();
    struct Case {
        std::string request;
        int status;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"POST /api/sensors HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405, true},
        {"DELETE / HTTP/1.1\r\n\r\n", 405, true},
        {"GET /\r\n\r\n", 400, true},
        {"garbage\r\n\r\n", 400, true},
        {"GET / HTTP/1.0\r\n\r\n", 200, true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 200, true},
        {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, true},
    };
    for (const Case& k : cases) {
        Client c(port());
        c.send(k.request);
        const Client::Response r = c.response();
        EXPECT_EQ(r.status, k.status) << k.request.substr(0, 40);
        if (k.closes) {
            EXPECT_TRUE(c.closed()) << k.request.substr(0, 40);
        }
    }
    // A client that shuts its side after the request still gets the answer.
    {
        Client c(port());
        c.send("GET /uplot/LICENSE HTTP/1.1\r\n\r\n");
        c.shutdown_writing();
        const Client::Response r = c.response();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("The MIT License"), std::string::npos);
        EXPECT_TRUE(c.closed());
    }
    // HEAD: the headers alone.
    Client c(port());
    c.send("HEAD /app.js HTTP/1.1\r\n\r\nGET /uplot/LICENSE HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.read_until("The MIT License"));
    const std::string& both = c.received();
    EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/javascript", 0), 0u);
    // The next response follows the headers at once.
    EXPECT_EQ(both.substr(both.find("\r\n\r\n") + 4, 29), "HTTP/1.1 200 OK\r\nContent-Type");
}

TEST_F(ServerTest, EventStreamsStartWithASnapshotThenEveryChange) {
    start();
    server_->post("nemlo/h1/status", "online");
    server_->post("nemlo/h1/s/value", value_payload(1, 10));
    wait_for_event(2);
    Client c(port());
    c.get("/events");
    ASSERT_TRUE(c.read_until("event: snapshot\n"));
    ASSERT_TRUE(c.read_until("\n\n", kPatienceMs));
    EXPECT_NE(c.received().find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(c.received().find("id: 2\nevent: snapshot\ndata: {\"last_id\":2,"), std::string::npos) << c.received();
    EXPECT_NE(c.received().find("\"points\":[[1798065049123,10]]"), std::string::npos);
    server_->post("nemlo/h1/s/value", value_payload(2, 11));
    server_->post("nemlo/h1/s/value", value_payload(2, 11));  // again: no event
    server_->post("nemlo/h1/s/value", value_payload(4, 13));  // a gap: the sensor, then the value
    ASSERT_TRUE(c.read_until("id: 5\nevent: value\n"));
    EXPECT_NE(c.received().find("id: 3\nevent: value\ndata: {\"host\":\"h1\",\"sensor\":\"s\",\"t\":1798065049123,"
                                "\"value\":11,\"seq\":2,\"epoch\":7}\n\n"),
              std::string::npos);
    EXPECT_NE(c.received().find("id: 4\nevent: sensor\ndata: {\"host\":\"h1\",\"sensor\":\"s\",\"state\":\"online\""),
              std::string::npos);
    EXPECT_NE(c.received().find("\"missing\":1,\"gaps\":1"), std::string::npos);
    server_->post("nemlo/h1/status", "offline");
    ASSERT_TRUE(c.read_until("id: 6\nevent: host\ndata: {\"host\":\"h1\",\"online\":false,\"known\":true}\n\n"));
}

TEST_F(ServerTest, LastEventIdResumesOrFallsBackToASnapshot) {
    StateOptions small;
    small.backlog = 4;
    start(unbatched(), small);
    for (int seq = 1; seq <= 6; ++seq)
        server_->post("nemlo/h1/s/value", value_payload(seq, 100u + static_cast<unsigned>(seq)));
    wait_for_event(6);
    struct Case {
        std::string header;
        std::string first;  // the first event after "retry"
    };
    const std::vector<Case> cases = {
        {"Last-Event-ID: 4\r\n", "id: 5\nevent: value\n"},
        {"Last-Event-ID: 3\r\n", "id: 4\nevent: value\n"},      // the backlog's oldest
        {"Last-Event-ID: 1\r\n", "id: 6\nevent: snapshot\n"},   // left the backlog
        {"Last-Event-ID: 99\r\n", "id: 6\nevent: snapshot\n"},  // from another run of the server
        {"Last-Event-ID: x\r\n", "id: 6\nevent: snapshot\n"},
        {"", "id: 6\nevent: snapshot\n"},
    };
    for (const Case& k : cases) {
        Client c(port());
        c.get("/events", k.header);
        ASSERT_TRUE(c.read_until("retry: 2000\n\n")) << k.header;
        ASSERT_TRUE(c.read_until("\n\n", kPatienceMs));
        const std::size_t start = c.received().find("retry: 2000\n\n") + 13;
        EXPECT_EQ(c.received().substr(start, k.first.size()), k.first) << k.header;
    }
    // Resumed at the newest: nothing yet, then the next change.
    Client c(port());
    c.get("/events?last_id=6");
    ASSERT_TRUE(c.read_until("retry: 2000\n\n"));
    server_->post("nemlo/h1/s/value", value_payload(7, 107));
    ASSERT_TRUE(c.read_until("id: 7\nevent: value\n"));
    EXPECT_EQ(c.received().find("snapshot"), std::string::npos);
}

TEST_F(ServerTest, HundredsOfStreamsAndThePageStillAnswers) {
    start();
    constexpr int kStreams = 300;
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<Client>(port()));
        ASSERT_TRUE(streams.back()->connected());
        streams.back()->get("/events");
    }
    for (auto& s : streams) ASSERT_TRUE(s->read_until("event: snapshot\n"));
    Client page(port());
    page.get("/");
    EXPECT_EQ(page.response().status, 200);
    page.get("/metrics");
    EXPECT_NE(page.response().body.find("nemlo_view_event_streams 300\n"), std::string::npos);
    server_->post("nemlo/h1/s/value", value_payload(1, 42));
    for (auto& s : streams) EXPECT_TRUE(s->read_until("\"value\":42,"));
}

TEST_F(ServerTest, AStreamThatIsNotReadIsClosedAndTheOthersGoOn) {
    ServerOptions options = unbatched();
    options.max_stream_backlog = 1u << 20;
    start(options);
    Client stalled(port(), 4096);
    stalled.get("/events");
    Client reader(port());
    reader.get("/events");
    ASSERT_TRUE(reader.read_until("event: snapshot\n"));
    // Far more than the socket buffers and the backlog hold, read by one.
    const std::string padding(3000, 'x');
    for (int seq = 1; seq <= 3000; ++seq) {
        server_->post("nemlo/h1/s/info", "{\"hello\":\"" + std::to_string(seq) + padding + "\"}");
        if (seq % 50 == 0) {
            ASSERT_TRUE(reader.read_until("\"info\":{\"hello\":\"" + std::to_string(seq)));
        }
    }
    EXPECT_TRUE(stalled.closed());
    Client c(port());
    c.get("/metrics");
    EXPECT_NE(c.response().body.find("nemlo_view_streams_closed_slow_total 1\n"), std::string::npos);
}

TEST_F(ServerTest, QuietStreamsHearAKeepAliveAndIdleConnectionsClose) {
    ServerOptions options = unbatched();
    options.heartbeat_ms = 15000;
    options.idle_ms = 60000;
    start(options);
    Client stream(port());
    stream.get("/events");
    ASSERT_TRUE(stream.read_until("event: snapshot\n"));
    Client idle(port());
    idle.get("/");
    ASSERT_EQ(idle.response().status, 200);
    advance(14000);
    EXPECT_FALSE(stream.read_until(": keep-alive\n\n", 200));
    advance(2000);
    EXPECT_TRUE(stream.read_until(": keep-alive\n\n"));
    advance(45000);
    EXPECT_TRUE(idle.closed());
    EXPECT_FALSE(stream.closed(200));
}

TEST_F(ServerTest, EventsGoOutInBatches) {
    ServerOptions options;
    options.batch_ms = 10;
    start(options);
    Client stream(port());
    stream.get("/events");
    ASSERT_TRUE(stream.read_until("event: snapshot\n"));
    for (int seq = 1; seq <= 3; ++seq) server_->post("nemlo/h1/s/value", value_payload(seq, 10));
    // The clock stands still: the batch waits.
    wait_for_event(3);
    EXPECT_FALSE(stream.read_until("event: value\n", 200));
    // A new stream's snapshot holds the three; the open one gets them first.
    Client second(port());
    second.get("/events");
    ASSERT_TRUE(second.read_until("\"last_id\":3,"));
    ASSERT_TRUE(stream.read_until("id: 3\nevent: value\n"));
    server_->post("nemlo/h1/s/value", value_payload(4, 10));
    wait_for_event(4);
    EXPECT_FALSE(second.read_until("id: 4\n", 200));
    advance(9);
    EXPECT_FALSE(second.read_until("id: 4\n", 200));
    advance(1);
    EXPECT_TRUE(second.read_until("id: 4\nevent: value\n"));
    EXPECT_TRUE(stream.read_until("id: 4\nevent: value\n"));
    EXPECT_EQ(second.received().find("id: 3\nevent: value"), std::string::npos);
}

TEST_F(ServerTest, MetricsParseWithTheServersOwn) {
    start();
    server_->post("nemlo/h1/status", "online");
    server_->post("nemlo/h1/s/value", value_payload(1, 10));
    server_->post_broker("127.0.0.1:1883", true);
    Client stream(port());
    stream.get("/events");
    ASSERT_TRUE(stream.read_until("event: snapshot\n"));
    Client c(port());
    c.get("/metrics");
    const Client::Response r = c.response();
    const prometheus::Parsed parsed = prometheus::parse(r.body);
    ASSERT_TRUE(parsed.error.empty()) << parsed.error << "\n" << r.body;
    bool streams = false;
    for (const prometheus::Sample& s : parsed.samples) {
        if (s.name == "nemlo_view_event_streams") streams = s.value == 1;
    }
    EXPECT_TRUE(streams) << r.body;
    EXPECT_EQ(parsed.types.at("nemlo_view_streams_closed_slow_total"), "counter");
}

TEST_F(ServerTest, AClientThatShutsItsSideGetsTheWholeAnswer) {
    start();
    for (int seq = 1; seq <= 4000; ++seq) server_->post("nemlo/h1/s/value", value_payload(seq, 7));
    wait_for_event(4000);
    // A 70 kB answer, the shutdown while it may still be on its way.
    Client c(port(), 4096);
    c.get("/api/sensors");
    std::this_thread::sleep_for(50ms);
    c.shutdown_writing();
    const Client::Response r = c.response();
    EXPECT_EQ(r.status, 200);
    EXPECT_GT(r.body.size(), 50000u);
    EXPECT_EQ(r.body.back(), '\n');
    EXPECT_NE(r.body.find(",[1798065049123,7]]}]}]}"), std::string::npos);
    EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreAnswered503) {
    ServerOptions options = unbatched();
    options.max_connections = 2;
    start(options);
    auto first = std::make_unique<Client>(port());
    Client second(port());
    for (Client* c : {first.get(), &second}) {
        c->get("/");
        ASSERT_EQ(c->response().status, 200);
    }
    Client third(port());
    third.get("/");
    EXPECT_EQ(third.response().status, 503);
    EXPECT_TRUE(third.closed());
    // One closes: room again.
    first.reset();
    bool served = false;
    for (int i = 0; i < kPatienceMs / 20 && !served; ++i) {
        Client next(port());
        next.get("/");
        served = next.response().status == 200;
        if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
}

TEST(ServerEvents, EveryLineOfTheDataIsADataLine) {
    struct Case {
        std::string data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"{}", "id: 7\nevent: sensor\ndata: {}\n\n"},
        {"{\"a\":\n1}", "id: 7\nevent: sensor\ndata: {\"a\":\ndata: 1}\n\n"},
        {"{\"a\":\r\n1,\r\"b\":2\r}", "id: 7\nevent: sensor\ndata: {\"a\":\ndata: 1,\ndata: \"b\":2\ndata: }\n\n"},
        {"", "id: 7\nevent: sensor\ndata: \n\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(sse_text(Event{7, "sensor", c.data}), c.text) << c.data;
}

TEST(ServerAddress, ListenAddresses) {
    State state;
    for (const char* bad : {"127.0.0.1", ":80", "[::1", "[::1]80", "127.0.0.1:x"}) {
        ServerOptions o;
        o.listen = bad;
        EXPECT_THROW(Server(state, o), std::runtime_error) << bad;
    }
    ServerOptions o;
    o.listen = "[::1]:0";
    try {
        Server s(state, o);
        EXPECT_EQ(s.address().rfind("[::1]:", 0), 0u) << s.address();
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
}

}  // namespace
}  // namespace nemlo::view
