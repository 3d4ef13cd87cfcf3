// nemlo-view: every host's sensors, live in a browser, from the brokers the
// gateways publish to.
//
//   nemlo-view --broker HOST:PORT [--broker HOST:PORT ...] [--topic-prefix P]
//              [--listen ADDR:PORT] [--username U --password-file F]
//              [--tls-ca F [--tls-cert F --tls-key F]]
//
// Exit status: 0 stopped by SIGTERM or SIGINT, 1 it could not serve (the
// address is taken, ...), 2 bad usage (a TLS or password file that does not
// load, too).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "help_format.h"
#include "mqtt.h"
#include "nemlo_project_version.h"
#include "server.h"
#include "standard_descriptors.h"
#include "state.h"

namespace view = nemlo::view;

namespace {

constexpr std::size_t kMaxPasswordFile = 4096;

// The first line of a regular file of at most kMaxPasswordFile bytes, as the
// gateway reads its password_file.
std::string read_password(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read --password-file " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxPasswordFile)) {
        ::close(fd);
        throw std::runtime_error("--password-file " + path + " is not a regular file of at most 4096 bytes");
    }
    std::string text(kMaxPasswordFile + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    (void)nemlo::common::ensure_standard_descriptors();
    CLI::App app{"Shows every host's Nemlo sensors live in a browser, from the gateways' MQTT brokers.", "nemlo-view"};
    nemlo::cli::use_help_format(app);
    app.footer(
        "Serves / (the page), /events (Server-Sent Events), /api/sensors (JSON) and /metrics (Prometheus).\n"
        "SIGTERM or SIGINT stop. Exit status: 0 stopped by a signal, 1 it could not serve, 2 bad usage.");
    std::vector<std::string> brokers;
    std::string prefix = "nemlo";
    std::string listen = "127.0.0.1:8080";
    std::string username;
    std::string password_file;
    std::string tls_ca;
    std::string tls_cert;
    std::string tls_key;
    int window_s = 300;
    std::size_t max_points = 4096;
    app.add_option("--broker", brokers, "A broker the gateways publish to (repeatable; port 1883 by default)")
        ->required()
        ->type_name("HOST:PORT");
    app.add_option("--topic-prefix", prefix, "The gateways' topic_prefix (default nemlo)")->type_name("P");
    app.add_option("--listen", listen, "Where the page is served (default 127.0.0.1:8080)")->type_name("ADDR:PORT");
    app.add_option("--username", username, "The brokers' user name")->type_name("NAME");
    app.add_option("--password-file", password_file, "The password: the first line of this file")->type_name("FILE");
    app.add_option("--tls-ca", tls_ca, "Connect with TLS, trusting these CA certificates (PEM)")->type_name("FILE");
    app.add_option("--tls-cert", tls_cert, "A client certificate (PEM), with --tls-key")->type_name("FILE");
    app.add_option("--tls-key", tls_key, "The client certificate's key (PEM)")->type_name("FILE");
    app.add_option("--window", window_s, "Seconds of values kept and plotted per sensor (default 300)")
        ->check(CLI::Range(1, 86400))
        ->type_name("SECONDS");
    app.add_option("--max-points", max_points, "Values kept per sensor at most (default 4096)")
        ->check(CLI::Range(16, 1000000))
        ->type_name("N");
    app.set_version_flag("--version", "nemlo-view " NEMLO_VERSION_STRING, "Print the version");
    try {
        app.parse(argc, argv);
        if (!tls_cert.empty() != !tls_key.empty()) throw CLI::ValidationError("--tls-cert and --tls-key go together");
        if ((!tls_cert.empty()) && tls_ca.empty()) throw CLI::ValidationError("--tls-cert needs --tls-ca");
        if (!password_file.empty() && username.empty()) throw CLI::ValidationError("--password-file needs --username");
    } catch (const CLI::ParseError& e) {
        return nemlo::cli::parse_failure(app, e);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<view::BrokerOptions> links;
    try {
        view::BrokerOptions common;
        common.topic_prefix = prefix;
        common.username = username;
        common.tls_ca = tls_ca;
        common.tls_cert = tls_cert;
        common.tls_key = tls_key;
        if (const std::string problem = view::tls_problem(common); !problem.empty()) {
            throw std::runtime_error(problem);
        }
        if (!password_file.empty()) {
            common.password = read_password(password_file);
            common.has_password = true;
        }
        for (const std::string& b : brokers) {
            view::BrokerOptions o = common;
            view::parse_broker(b, o);
            links.push_back(o);
        }
    } catch (const std::exception& e) {
        view::log_line(e.what());
        return 2;
    }

    view::StateOptions state_options;
    state_options.topic_prefix = prefix;
    state_options.window_ms = static_cast<std::int64_t>(window_s) * 1000;
    state_options.max_points = max_points;
    view::State state(state_options);
    try {
        view::ServerOptions server_options;
        server_options.listen = listen;
        // Every open page is a descriptor: as many as the hard limit allows,
        // and connections beyond what is left are answered 503.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::getrlimit(RLIMIT_NOFILE, &files);
            if (files.rlim_cur > 128) {
                server_options.max_connections =
                    std::min<std::size_t>(server_options.max_connections, files.rlim_cur - 64);
            }
        }
        view::Server server(state, server_options);
        std::vector<std::unique_ptr<view::BrokerLink>> clients;
        for (view::BrokerOptions& o : links) clients.push_back(std::make_unique<view::BrokerLink>(o, server));
        const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        if (signal_fd < 0) throw std::runtime_error(std::string("no signalfd: ") + std::strerror(errno));
        std::string names;
        for (const auto& c : clients) names += (names.empty() ? "" : ", ") + c->name();
        view::log_line("serving http://" + server.address() + "/ from " + names + " (" +
                       view::subscriptions_text(prefix) + ")");
        for (const auto& c : clients) c->start();
        int stopped_by = 0;
        server.run(signal_fd, [&] {
            signalfd_siginfo info{};
            if (::read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return true;
            stopped_by = static_cast<int>(info.ssi_signo);
            return false;
        });
        view::log_line(std::string("stopping on ") + (stopped_by == SIGINT ? "SIGINT" : "SIGTERM"));
        clients.clear();
        ::close(signal_fd);
    } catch (const std::exception& e) {
        view::log_line(e.what());
        return 1;
    }
    return 0;
}
