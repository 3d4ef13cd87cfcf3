// nemlo-view as a program against Debian's mosquitto on loopback ports: its
// usage, its exit statuses, two brokers at once, a password file and TLS with
// a client certificate.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace nemlo::view {
namespace {

using gateway_test::Broker;

// The tests here run a broker on loopback.
[[maybe_unused]] const bool kNeedsLoopback = gateway_test::skip_without_loopback();
using gateway_test::eventually;
using gateway_test::free_port;
using gateway_test::Process;
using gateway_test::run;
using gateway_test::TempDir;

// One GET on a new connection: the body, or "" when it failed.
std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t body = got.find("\r\n\r\n");
    return got.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? got.substr(body + 4) : "";
}

// nemlo-view with these arguments (and --listen 127.0.0.1:0 unless they
// have a --listen); its port once it listens.
class View {
public:
    View(const TempDir& dir, std::vector<std::string> args)
        : log_(dir.file("view-" + std::to_string(++runs_) + ".log")) {
        std::vector<std::string> argv{NEMLO_VIEW_PATH};
        if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
            argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Process>(argv, log_);
    }
    Process& process() { return *process_; }
    std::string log() const { return gateway_test::read_file(log_); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    int port() {
        const std::string marker = "serving http://127.0.0.1:";
        eventually([&] { return logged(marker) || !process_->running(); });
        const std::string text = log();
        const std::size_t at = text.find(marker);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
    }
    bool shows(const std::string& path, const std::string& text) {
        const int p = port();
        return eventually([&] { return http_get(p, path).find(text) != std::string::npos; });
    }

private:
    static inline int runs_ = 0;
    std::string log_;
    std::unique_ptr<Process> process_;
};

int publish(int port, const std::string& topic, const std::string& payload, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{
        "/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", topic, "-m", payload};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv);
}

std::string value(int seq, int v) {
    return "{\"sensor\":\"tank\",\"seq\":" + std::to_string(seq) +
           ",\"time\":\"2026-12-23T22:30:49.123456Z\",\"value\":" + std::to_string(v) + ",\"epoch\":5}";
}

TEST(ViewProgram, BadUsageExitsTwoAndSaysWhy) {
    const TempDir dir;
    const std::string password = dir.write("password", "x\n");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{}, "--broker is required"},
        {{"--broker", "127.0.0.1:0"}, "1-65535"},
        {{"--broker", "127.0.0.1:x"}, "not a number"},
        {{"--broker", "127.0.0.1:"}, "not a number"},
        {{"--broker", "::1:1883"}, "in [ ]"},
        {{"--broker", ":1883"}, "no host"},
        {{"--broker", "b", "--tls-cert", password}, "--tls-cert and --tls-key go together"},
        {{"--broker", "b", "--tls-cert", password, "--tls-key", password}, "--tls-cert needs --tls-ca"},
        {{"--broker", "b", "--password-file", password}, "--password-file needs --username"},
        {{"--broker", "b", "--username", "u", "--password-file", dir.file("none")}, "cannot read --password-file"},
        {{"--broker", "b", "--username", "u", "--password-file", dir.path()}, "is not a regular file"},
        {{"--broker", "b", "--window", "0"}, "--window"},
        {{"--broker", "b", "--bogus"}, "--bogus"},
    };
    for (const Case& c : cases) {
        View view(dir, c.args);
        EXPECT_EQ(view.process().wait(), 2) << c.args.size() << " " << view.log();
        EXPECT_TRUE(view.logged(c.says)) << c.says << ": " << view.log();
    }
}

TEST(ViewProgram, AnAddressInUseExitsOne) {
    const TempDir dir;
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &size);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    View view(dir, {"--broker", "127.0.0.1:1", "--listen", address});
    EXPECT_EQ(view.process().wait(), 1) << view.log();
    EXPECT_TRUE(view.logged("cannot listen on " + address)) << view.log();
    ::close(taken);
}

TEST(ViewProgram, TwoBrokersOneViewAndSigtermStopsIt) {
    const TempDir dir;
    Broker first;
    Broker second;
    View view(dir, {"--broker", "127.0.0.1:" + std::to_string(first.port()), "--broker",
                    "127.0.0.1:" + std::to_string(second.port()), "--topic-prefix", "plant"});
    ASSERT_GT(view.port(), 0) << view.log();
    ASSERT_TRUE(eventually([&] {
        return view.logged("connected to 127.0.0.1:" + std::to_string(first.port())) &&
               view.logged("connected to 127.0.0.1:" + std::to_string(second.port()));
    })) << view.log();
    ASSERT_EQ(publish(first.port(), "plant/hall1/status", "online", {"-r"}), 0);
    ASSERT_EQ(publish(second.port(), "plant/hall2/status", "online", {"-r"}), 0);
    ASSERT_EQ(publish(first.port(), "plant/hall1/tank/value", value(1, 100)), 0);
    ASSERT_EQ(publish(second.port(), "plant/hall2/tank/value", value(1, 200)), 0);
    // The same value through both (bridged brokers) counts once; another prefix not at all.
    ASSERT_EQ(publish(second.port(), "plant/hall1/tank/value", value(1, 100)), 0);
    ASSERT_EQ(publish(first.port(), "nemlo/hall3/tank/value", value(1, 300)), 0);
    EXPECT_TRUE(view.shows("/metrics", "nemlo_view_sensor_duplicates_total{host=\"hall1\",sensor=\"tank\"} 1\n"));
    const std::string metrics = http_get(view.port(), "/metrics");
    EXPECT_NE(metrics.find("nemlo_view_sensor_value{host=\"hall1\",sensor=\"tank\"} 100\n"), std::string::npos);
    EXPECT_NE(metrics.find("nemlo_view_sensor_value{host=\"hall2\",sensor=\"tank\"} 200\n"), std::string::npos);
    EXPECT_NE(metrics.find("nemlo_view_sensor_values_total{host=\"hall1\",sensor=\"tank\"} 1\n"), std::string::npos);
    EXPECT_EQ(metrics.find("hall3"), std::string::npos);
    EXPECT_NE(metrics.find("nemlo_view_broker_connected{broker=\"127.0.0.1:" + std::to_string(first.port()) + "\"} 1"),
              std::string::npos);
    // A broker that goes away is shown so, and reached again when it is back.
    first.stop();
    EXPECT_TRUE(view.shows("/api/sensors",
                           "{\"broker\":\"127.0.0.1:" + std::to_string(first.port()) + "\",\"connected\":false}"));
    first.start();
    EXPECT_TRUE(view.shows("/api/sensors",
                           "{\"broker\":\"127.0.0.1:" + std::to_string(first.port()) + "\",\"connected\":true}"));
    view.process().signal(SIGTERM);
    EXPECT_EQ(view.process().wait(), 0) << view.log();
    EXPECT_TRUE(view.logged("stopping on SIGTERM")) << view.log();
}

TEST(ViewProgram, LogsInWithThePasswordFileAndShowsItNowhere) {
    const TempDir dir;
    const std::string secret = "v13w-Pass-07";
    const std::string users = dir.file("users");
    ASSERT_EQ(run({"/usr/bin/mosquitto_passwd", "-c", "-b", users, "view", secret}), 0);
    ASSERT_EQ(run({"/usr/bin/mosquitto_passwd", "-b", users, "gw", "g"}), 0);
    Broker broker("allow_anonymous false\npassword_file " + users);
    const std::string password = dir.write("password", secret + "\r\n");
    const std::string broker_address = "127.0.0.1:" + std::to_string(broker.port());
    View view(dir, {"--broker", broker_address, "--username", "view", "--password-file", password});
    ASSERT_TRUE(eventually([&] { return view.logged("connected to " + broker_address); })) << view.log();
    ASSERT_EQ(publish(broker.port(), "nemlo/h1/status", "online", {"-r", "-u", "gw", "-P", "g"}), 0);
    EXPECT_TRUE(view.shows("/metrics", "nemlo_view_host_online{host=\"h1\"} 1\n"));
    view.process().signal(SIGTERM);
    EXPECT_EQ(view.process().wait(), 0) << view.log();
    EXPECT_EQ(view.log().find(secret), std::string::npos);

    dir.write("password", "wrong");
    View refused(dir, {"--broker", broker_address, "--username", "view", "--password-file", password});
    ASSERT_TRUE(eventually([&] { return refused.logged("broker " + broker_address + " refused"); })) << refused.log();
    EXPECT_TRUE(refused.shows("/metrics", "nemlo_view_broker_connected{broker=\"" + broker_address + "\"} 0\n"));
    refused.process().signal(SIGTERM);
    EXPECT_EQ(refused.process().wait(), 0) << refused.log();
}

TEST(ViewProgram, SubscribesOverTlsWithAClientCertificate) {
    const TempDir dir;
    auto path = [&](const std::string& name) { return dir.file(name); };
    const std::string openssl = "/usr/bin/openssl";
    ASSERT_EQ(run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-days", "2", "-subj", "/CN=nemlo test CA", "-keyout", path("ca.key"), "-out", path("ca.pem")}),
              0);
    for (const std::string who : {"server", "client"}) {
        ASSERT_EQ(run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                       "/CN=127.0.0.1", "-keyout", path(who + ".key"), "-out", path(who + ".csr")}),
                  0);
        dir.write(who + ".ext", "subjectAltName=IP:127.0.0.1\n");
        ASSERT_EQ(
            run({openssl, "x509", "-req", "-in", path(who + ".csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
                 "-CAcreateserial", "-days", "2", "-extfile", path(who + ".ext"), "-out", path(who + ".pem")}),
            0);
    }
    const int plain_port = free_port();
    Broker broker("cafile " + path("ca.pem") + "\ncertfile " + path("server.pem") + "\nkeyfile " + path("server.key") +
                  "\nrequire_certificate true\nlistener " + std::to_string(plain_port) + " 127.0.0.1\n");
    const std::string broker_address = "127.0.0.1:" + std::to_string(broker.port());
    View view(dir, {"--broker", broker_address, "--tls-ca", path("ca.pem"), "--tls-cert", path("client.pem"),
                    "--tls-key", path("client.key")});
    ASSERT_TRUE(eventually([&] { return view.logged("connected to " + broker_address); })) << view.log();
    ASSERT_EQ(publish(plain_port, "nemlo/h1/tank/value", value(1, 4660)), 0);
    EXPECT_TRUE(view.shows("/metrics", "nemlo_view_sensor_value{host=\"h1\",sensor=\"tank\"} 4660\n"));
    view.process().signal(SIGTERM);
    EXPECT_EQ(view.process().wait(), 0) << view.log();

    // Without the client certificate the broker turns it away; a key file
    // that does not load is refused at the start.
    View bare(dir, {"--broker", broker_address, "--tls-ca", path("ca.pem")});
    EXPECT_TRUE(bare.shows("/metrics", "nemlo_view_broker_connected{broker=\"" + broker_address + "\"} 0\n"));
    EXPECT_FALSE(bare.logged("connected to " + broker_address)) << bare.log();
    bare.process().signal(SIGTERM);
    EXPECT_EQ(bare.process().wait(), 0) << bare.log();
    struct Case {
        std::vector<std::string> tls;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--tls-ca", path("client.ext")}, "no CA certificate loads"},
        {{"--tls-ca", path("ca.pem"), "--tls-cert", path("client.key"), "--tls-key", path("client.key")},
         "no certificate loads"},
        {{"--tls-ca", path("ca.pem"), "--tls-cert", path("client.pem"), "--tls-key", path("client.pem")},
         "no key loads"},
        {{"--tls-ca", path("ca.pem"), "--tls-cert", path("client.pem"), "--tls-key", path("server.key")},
         "does not match"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--broker", broker_address};
        args.insert(args.end(), c.tls.begin(), c.tls.end());
        View broken(dir, args);
        EXPECT_EQ(broken.process().wait(), 2) << broken.log();
        EXPECT_TRUE(broken.logged(c.says)) << c.says << ": " << broken.log();
    }
}

}  // namespace
}  // namespace nemlo::view
